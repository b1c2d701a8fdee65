/*
 * Hands the command-line arguments, without the program name, to the Windows service code.
 */
#include <string>
#include <vector>

#include "helper/service/windows/windows.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return helper::windows::Main(args);
}
