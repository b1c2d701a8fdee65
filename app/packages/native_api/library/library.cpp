/*
 * Turns a function number and a raw argument buffer into work on one process-wide Library object.
 * Dispatch looks up the name, insists that initApp came first, decodes the arguments and hands
 * them with the Reply to the script worker, the hot keys or the current pipe server, which may
 * answer later from threads of their own. A decoder that finds bad input throws AbiError, which
 * Dispatch turns into an error reply before any work was started.
 */
#include "app/packages/native_api/library/library.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "app/packages/native_api/abi_codec.h"
#include "app/packages/native_api/library/frame_reader.h"
#include "app/packages/native_api/library/pipe_server.h"
#include "app/packages/native_api/library/script_engine.h"

namespace app::native_api {

namespace {

// Lives as long as the process: its threads may still run when static objects are destroyed.
struct Library {
    // Set once the arguments of initApp were decoded; the other calls read it without taking mu.
    std::atomic<bool> initialised{false};
    ScriptWorker scripts;
    HotKeys hotKeys;
    std::mutex mu;  // guards server
    std::shared_ptr<PipeServer> server;
};
Library& library() {
    static Library* l = new Library;
    return *l;
}

}  // namespace

// The empty string is the signal by which Dispatch refuses a number, so a new function needs its
// name here as well as a case there.
const char* FunctionName(std::uint32_t function) {
    switch (function) {
        case ZV_NATIVE_EVALUATE_SCRIPT:
            return "evaluateScript";
        case ZV_NATIVE_HOT_KEY_EVENTS:
            return "hotKeyEvents";
        case ZV_NATIVE_INIT_APP:
            return "initApp";
        case ZV_NATIVE_RESTART_IPC_SERVER:
            return "restartIpcServer";
        case ZV_NATIVE_SEND_IPC_MESSAGE:
            return "sendIpcMessage";
        case ZV_NATIVE_SET_HOT_KEYS:
            return "setHotKeys";
        case ZV_NATIVE_STOP_IPC_SERVER:
            return "stopIpcServer";
        default:
            return "";
    }
}

ScriptArguments DecodeScriptArguments(const void* data, std::size_t size) {
    AbiReader r(data, size, "evaluateScript");
    ScriptArguments out;
    out.script = r.text();
    out.configJson = r.text();
    r.end();
    return out;
}

std::string DecodePipeAddress(const void* data, std::size_t size) {
    AbiReader r(data, size, "restartIpcServer");
    std::string address(r.text());
    r.end();
    return address;
}

// The limit applies to the message without its length prefix. Nothing is returned, because
// Dispatch sends the buffer on unchanged once this has passed.
void CheckIpcMessage(const void* data, std::size_t size) {
    AbiReader r(data, size, "sendIpcMessage");
    const std::string_view message = r.bytes();
    r.end();
    if (message.size() > kMaxFrameBytes) {
        throw AbiError("IPC frame exceeds " + std::to_string(kMaxFrameBytes) + " bytes");
    }
}

std::vector<HotKeyRequest> DecodeHotKeys(const void* data, std::size_t size) {
    AbiReader r(data, size, "setHotKeys");
    std::vector<HotKeyRequest> keys;
    // 12 is the size of the smallest entry: id, key code and modifier count at four bytes each,
    // with no modifiers. An entry with two modifiers takes 20.
    const std::uint32_t n = r.count(12);
    keys.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        HotKeyRequest k;
        k.id = r.u32();
        k.keyCode = r.u32();
        const std::uint32_t mods = r.count(4);
        for (std::uint32_t j = 0; j < mods; ++j) k.modifiers.push_back(r.u32());
        keys.push_back(std::move(k));
    }
    r.end();
    return keys;
}

void DecodeNoArguments(std::uint32_t function, const void* data, std::size_t size) {
    AbiReader(data, size, FunctionName(function)).end();
}

void Dispatch(std::uint32_t function, const std::uint8_t* arguments, std::uint32_t length, Reply reply) {
    Library& lib = library();
    const char* name = FunctionName(function);
    if (!*name) {
        reply.error("unknown native function " + std::to_string(function));
        return;
    }
    if (function != ZV_NATIVE_INIT_APP && !lib.initialised.load()) {
        reply.error(std::string(name) + " called before initApp");
        return;
    }
    try {
        switch (function) {
            case ZV_NATIVE_INIT_APP:
                DecodeNoArguments(function, arguments, length);
                lib.initialised = true;
                reply.result();
                return;
            case ZV_NATIVE_EVALUATE_SCRIPT: {
                ScriptArguments a = DecodeScriptArguments(arguments, length);
                lib.scripts.Evaluate(std::move(a.script), std::move(a.configJson), reply);
                return;
            }
            case ZV_NATIVE_HOT_KEY_EVENTS:
                DecodeNoArguments(function, arguments, length);
                lib.hotKeys.Listen(reply);
                return;
            case ZV_NATIVE_SET_HOT_KEYS:
                // Decoding finishes before Set runs, so a malformed list leaves the registered
                // keys as they were.
                lib.hotKeys.Set(DecodeHotKeys(arguments, length), reply);
                return;
            case ZV_NATIVE_RESTART_IPC_SERVER: {
                std::string address = DecodePipeAddress(arguments, length);
                // Held across Stop and Start, so that two restarts cannot both take the same old
                // server as their previous one. Stop must come first, since the new server's
                // thread waits for the old one to finish; the empty Reply asks for no answer to
                // it.
                std::lock_guard lock(lib.mu);
                if (lib.server) lib.server->Stop(Reply());
                lib.server = PipeServer::Start(std::move(address), reply, std::move(lib.server));
                return;
            }
            case ZV_NATIVE_SEND_IPC_MESSAGE: {
                CheckIpcMessage(arguments, length);
                // A copy of the pointer keeps the server alive after mu is released, even if a
                // restart replaces it meanwhile.
                std::shared_ptr<PipeServer> server;
                {
                    std::lock_guard lock(lib.mu);
                    server = lib.server;
                }
                // Null only before the first start; a stopped server is still here and refuses the
                // message itself.
                if (!server) {
                    reply.error("IPC server is not running");
                    return;
                }
                server->Send(std::string(reinterpret_cast<const char*>(arguments), length), reply);
                return;
            }
            case ZV_NATIVE_STOP_IPC_SERVER: {
                DecodeNoArguments(function, arguments, length);
                std::shared_ptr<PipeServer> server;
                {
                    std::lock_guard lock(lib.mu);
                    server = lib.server;
                }
                // The stopped server stays current until the next start, which waits for it.
                if (server) {
                    server->Stop(reply);
                } else {
                    reply.result();
                }
                return;
            }
        }
    } catch (const AbiError& e) {
        reply.error(e.what());
    }
}

}  // namespace app::native_api
