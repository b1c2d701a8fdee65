// Our side of the Sudoku benchmark, until killed:
//
//   sudoku_bench server PORT KEY pure|packed [MASK-MODE]
//       the Sudoku server on 127.0.0.1:PORT; every stream is dialled straight to its target
//   sudoku_bench outbound LISTEN-PORT SERVER-PORT TARGET-PORT KEY pure|packed [MASK-MODE]
//       every connection accepted on 127.0.0.1:LISTEN-PORT goes through the Sudoku outbound (the
//       adapter a configuration builds) to the server on 127.0.0.1:SERVER-PORT, with
//       127.0.0.1:TARGET-PORT as its target
// MASK-MODE (for example "stream") puts both ends in that HTTP mask mode.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/forward/forward.h"
#include "core/engine/adapter/outbound/sudoku.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/listener/sudoku/sudoku.h"
#include "tests/support/direct_tunnel.h"

using namespace core;
using bench::Port;

namespace {

int Server(const char* port, const char* key, bool pure, const char* mask) {
    sudokulistener::SudokuServer config;
    config.Listen = std::string("127.0.0.1:") + port;
    config.Key = key;
    config.EnablePureDownlink = pure;
    if (mask) config.HTTPMaskMode = mask;
    auto l = sudokulistener::New(sslistener::NewPlainListenConfig(),
                                 std::make_shared<tests::support::DirectTunnel>(), {}, config);
    if (!l) {
        std::fprintf(stderr, "%s\n", l.Err().Message().c_str());
        return 1;
    }
    for (;;) pause();
}

int Outbound(const char* listenPort, const char* serverPort, const char* targetPort, const char* key,
             bool pure, const char* mask) {
    adapter::outbound::SudokuOption option;
    option.Name = "bench";
    option.Server = "127.0.0.1";
    option.Port = Port(serverPort);
    option.Key = key;
    option.EnablePureDownlink = pure;
    if (mask) option.HTTPMaskMode = mask;
    Result<std::shared_ptr<adapter::outbound::Sudoku>> s = adapter::outbound::NewSudoku(option);
    if (!s) {
        std::fprintf(stderr, "%s\n", s.Err().Message().c_str());
        return 1;
    }
    return bench::ForwardThrough(*s, Port(listenPort), Port(targetPort));
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "server" && (argc == 5 || argc == 6))
        return Server(argv[2], argv[3], std::strcmp(argv[4], "pure") == 0, argc == 6 ? argv[5] : nullptr);
    if (mode == "outbound" && (argc == 7 || argc == 8)) {
        return Outbound(argv[2], argv[3], argv[4], argv[5], std::strcmp(argv[6], "pure") == 0,
                        argc == 8 ? argv[7] : nullptr);
    }
    std::fprintf(stderr,
                 "usage: %s server PORT KEY pure|packed [MASK-MODE]\n"
                 "       %s outbound LISTEN-PORT SERVER-PORT TARGET-PORT KEY pure|packed [MASK-MODE]\n",
                 argv[0], argv[0]);
    return 2;
}
