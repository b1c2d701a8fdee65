// The written JSON of a proxy against the document form it replaces in the listing: the same bytes.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outbound/builtin.h"
#include "core/engine/adapter/outboundgroup/outboundgroup.h"
#include "core/engine/adapter/parser.h"
#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/yaml/yaml.h"
#include "tests/support/nginx.h"

namespace core::route {
namespace {

namespace og = adapter::outboundgroup;
using Doc = nlohmann::ordered_json;

// An outbound whose own object is whatever the test gives, or an error.
class Scripted final : public adapter::outbound::ForwardingAdapter {
  public:
    Scripted(adapter::outbound::ProxyAdapterPtr inner, std::function<Result<Doc>()> doc)
        : ForwardingAdapter(std::move(inner)), doc_(std::move(doc)) {}
    Result<Doc> MarshalJSON() const override { return doc_(); }

  private:
    std::function<Result<Doc>()> doc_;
};

constant::ProxyPtr parseProxy(const std::string& text) {
    auto v = yaml::Parse(text);
    EXPECT_TRUE(v.Ok() && v->IsMapping()) << text;
    auto p = adapter::ParseProxy(v->AsMapping());
    EXPECT_TRUE(p.Ok()) << text << ": " << (p.Ok() ? "" : p.Err().Message());
    return p.Ok() ? *p : nullptr;
}

// The form GET /proxies wrote before: the document, then its encoding.
Result<std::string> documentForm(const adapter::Proxy& p) {
    Result<Doc> j = p.MarshalJSON();
    if (!j) return j.Err();
    return gofmt::MarshalJSON(*j);
}

Result<std::string> writtenForm(const adapter::Proxy& p) {
    std::string out = "prefix:";  // appended to, never replaced
    if (Error err = p.AppendJSON(out)) return err;
    if (!out.starts_with("prefix:")) return errors::New("prefix lost");
    return out.substr(7);
}

TEST(ProxiesJSON, WrittenFormIsTheDocumentForm) {
    tests::support::TempDir root;
    std::ofstream(root.Path() / "page.html") << "hello";
    auto nginx = tests::support::Nginx::Start(root.Path());

    og::ProxyTable table;
    table["COMPATIBLE"] = adapter::NewProxy(adapter::outbound::NewCompatible());
    table["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
    table["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
    // U+2028 in the interface name, which the encoder escapes.
    table["a<&>\"b"] = parseProxy(
        "{name: \"a<&>\\\"b\", type: direct, interface-name: \"lo\xe2\x80\xa8\", routing-mark: -7}");
    table["tested"] = parseProxy("{name: tested, type: direct, tfo: true, mptcp: true}");
    // Histories overall and for two URLs; a real delay where nginx is there.
    auto tested = std::dynamic_pointer_cast<adapter::Proxy>(table["tested"]);
    ASSERT_TRUE(tested);
    for (const char* url : {"ftp://127.0.0.1/x", "ftp://127.0.0.1/\"<y>\"", "ftp://127.0.0.1/x"})
        (void)runtime::RunSync(tested->URLTest(runtime::Context::Background(), url, {}));
    if (nginx) {
        auto delay = runtime::RunSync(
            tested->URLTest(runtime::Context::Background(), (*nginx)->Url("/page.html"), {}));
        EXPECT_TRUE(delay.Ok());
    }
    ASSERT_EQ(tested->ExtraDelayHistories().size(), nginx ? 3u : 2u);

    og::ProviderTable providers;
    std::vector<std::string> names{"DIRECT", "REJECT", "a<&>\"b", "tested"};
    const char* groups[] = {
        R"({name: "sel<&>", type: select, proxies: [tested, "a<&>\"b", DIRECT], icon: "i\"c"})",
        R"({name: sel-url, type: select, proxies: [REJECT], url: "http://x.test/", hidden: true})",
        R"({name: auto, type: url-test, proxies: [tested, DIRECT], lazy: true, tolerance: 50})",
        R"({name: fb, type: fallback, proxies: [DIRECT, tested], lazy: true, expected-status: "200/204"})",
        R"({name: lb, type: load-balance, proxies: [tested, REJECT], lazy: true, strategy: round-robin})",
    };
    for (const char* text : groups) {
        auto v = yaml::Parse(text);
        ASSERT_TRUE(v.Ok() && v->IsMapping()) << text;
        auto g = og::ParseProxyGroup(v->AsMapping(), table, providers, names, {});
        ASSERT_TRUE(g.Ok()) << text << ": " << g.Err().Message();
        table[(*g)->Name()] = adapter::NewProxy(*g);
    }
    auto inner = std::dynamic_pointer_cast<adapter::outbound::ProxyAdapter>(table["a<&>\"b"]->Adapter());
    ASSERT_TRUE(inner);
    table["wrapped"] = adapter::NewProxy(std::make_shared<adapter::outbound::ForwardingAdapter>(inner));

    auto direct = adapter::outbound::NewDirect();
    auto scripted = [&](std::string name, std::function<Result<Doc>()> doc) {
        table[name] = adapter::NewProxy(std::make_shared<Scripted>(direct, std::move(doc)));
    };
    // The adapter's keys of the proxy's names give way; nulls, nesting and escapes in its own.
    scripted("shadowing", [] {
        Doc d = Doc::object();
        d["zeta"] = nullptr;
        d["name"] = "not this";
        d["alive"] = "nor this";
        d["xudp"] = 1;
        d["Upper"] = Doc::array({1, -2, 2.5, 1e21, "\x01\xff"});
        d["b"] = Doc{{"z", Doc::object()}, {"a", Doc::array()}};
        d["aa"] = true;
        d[""] = "empty key";
        return Result<Doc>(std::move(d));
    });
    // More keys than the writer keeps on its stack.
    scripted("many", [] {
        Doc d = Doc::object();
        for (int i = 40; i > 0; --i) d["k" + std::to_string(i)] = i;
        return Result<Doc>(std::move(d));
    });
    scripted("not-an-object", [] { return Result<Doc>(Doc::array({1, 2})); });
    scripted("failing", [] { return Result<Doc>(errors::New("adapter cannot say")); });
    scripted("nan", [] { return Result<Doc>(Doc{{"x", std::nan("")}}); });

    for (const auto& [name, p] : table) {
        SCOPED_TRACE(name);
        auto proxy = std::dynamic_pointer_cast<adapter::Proxy>(p);
        ASSERT_TRUE(proxy);
        Result<std::string> want = documentForm(*proxy), got = writtenForm(*proxy);
        ASSERT_EQ(want.Ok(), got.Ok()) << (want.Ok() ? got.Err().Message() : want.Err().Message());
        if (!want.Ok()) {
            EXPECT_EQ(got.Err().Message(), want.Err().Message());
            continue;
        }
        EXPECT_EQ(*got, *want);
    }
    EXPECT_FALSE(writtenForm(*std::dynamic_pointer_cast<adapter::Proxy>(table["failing"])).Ok());
    // The history really was written, escapes and all.
    auto text = writtenForm(*tested);
    ASSERT_TRUE(text.Ok());
    EXPECT_NE(text->find(R"("ftp://127.0.0.1/\"\u003cy\u003e\"":{"alive":false,"history":[{"time":")"),
              std::string::npos)
        << *text;
}

}  // namespace
}  // namespace core::route
