#pragma once

// The entry arguments: the program's arguments after its own name, each as UTF-8 text. An
// argument that is no valid UTF-8 becomes the empty text at its place.

#include <string>
#include <string_view>
#include <vector>

namespace runner {

bool IsUtf8(std::string_view text);
std::vector<std::string> EntryArgumentsFromCommandLine(int argc, char** argv);

}  // namespace runner
