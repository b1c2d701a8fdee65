#include "runner/arguments.h"

#include <QStringDecoder>

namespace runner {

bool IsUtf8(std::string_view text) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder(QByteArrayView(text.data(), qsizetype(text.size())));
    return !decoder.hasError();
}

std::vector<std::string> EntryArgumentsFromCommandLine(int argc, char** argv) {
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i] ? argv[i] : "";
        out.push_back(IsUtf8(a) ? std::move(a) : std::string());
    }
    return out;
}

}  // namespace runner
