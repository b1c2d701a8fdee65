// For net_test: a host that ends its application while a client of the app's, kept by a static as
// the app keeps its own, has an exchange in flight ("held": the fake never answers) or only an idle
// connection ("idle"). It then says how the exchange ended and exits 1 if a network thread of Qt's
// outlived the application object.

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/common/coro.h"
#include "app/common/net/fake_service.h"
#include "app/common/net/http.h"

namespace net = app::common::net;

namespace {

// Qt names each access manager's thread; the kernel keeps its first 15 bytes.
bool ManagerThreadRuns() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.starts_with("QNetworkAccessM")) return true;
    }
    return false;
}

// A deleted access manager's thread is told to end, and leaves a moment after Qt sees its loop
// finish; one that is still there after ten seconds was never ended.
bool ManagerThreadOutlives() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ManagerThreadRuns()) {
        if (std::chrono::steady_clock::now() > until) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const bool held = argc < 2 || std::string(argv[1]) != "idle";
    std::string ended = "not ended";
    {
        QCoreApplication app(argc, argv);
        net::FakeService fake([held](const net::FakeRequest&) {
            // The request is in flight once the fake has read it.
            if (held) QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
            return net::FakeAnswer{.silent = held};
        });
        static net::HttpClient* client = net::DorvaneHttpOverrides::createHttpClient().release();
        net::HttpRequest request{.address = "http://127.0.0.1:" + std::to_string(fake.port()) + "/"};
        app::common::Start(client->send(std::move(request))).onSettled([&ended, held](std::exception_ptr e) {
            ended = "answered";
            try {
                if (e) std::rethrow_exception(e);
            } catch (const net::HttpError& x) {
                ended = x.kind() == net::HttpError::Kind::cancelled ? "cancelled" : x.what();
            }
            if (!held) QCoreApplication::exit(0);
        });
        QCoreApplication::exec();
    }
    std::printf("exchange: %s\n", ended.c_str());
    if (ManagerThreadOutlives()) {
        std::printf("a network thread outlived the application\n");
        return 1;
    }
    return 0;
}
