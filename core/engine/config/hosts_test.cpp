/*
 * Checks the hosts table from document text to lookup result. HostsOf runs the decode and
 * parseHosts, and Lookup flattens an answer to one string, so address lists, aliases and misses
 * compare the same way. The failing documents are matched by their full error text.
 */
#include "core/engine/config/hosts.h"

#include <gtest/gtest.h>

#include "core/engine/config/testing.h"

namespace core::config {
namespace {

using testing::ErrText;

Result<HostsPtr> HostsOf(const std::string& doc) {
    auto raw = UnmarshalRawConfig(doc);
    EXPECT_TRUE(raw) << raw.Err().Message();
    if (!raw) return raw.Err();
    return parseHosts(*raw);
}

// The address a name resolves to through the table ("" when none), following aliases.
std::string Lookup(const resolver::Hosts& h, std::string_view name) {
    // With false the search resolves aliases itself; parseHosts passes true to see one link at a
    // time. A value that is still a domain has no address to show.
    auto [value, ok] = h.Search(name, false);
    if (!ok || !value || value->IsDomain) return "";
    std::string out;
    for (const auto& ip : value->IPs) out += (out.empty() ? "" : ",") + ip.String();
    return out;
}

TEST(Hosts, LocalhostFirstAndEntriesOfEveryForm) {
    // A section with no value still yields a table holding localhost.
    auto empty = HostsOf("hosts:\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(Lookup(**empty, "localhost"), "127.0.0.1");

    // Also covered here: a mapped IPv6 address reads back as plain IPv4, a `+.` key matches the
    // bare domain as well as names below it, an alias target may end in a dot, and the key `bad.`
    // is skipped without failing the rest.
    auto h = HostsOf(
        "hosts:\n  localhost: 10.0.0.1\n  v6.example: '2001:db8::1'\n  mapped.example: '::ffff:1.2.3.4'\n"
        "  multi.example: [1.1.1.1, 2.2.2.2]\n  '+.wild.example': 3.3.3.3\n  a.example: b.example.\n"
        "  b.example: c.example\n  c.example: 4.4.4.4\n  'bad.': 5.5.5.5\n");
    ASSERT_TRUE(h) << h.Err().Message();
    EXPECT_EQ(Lookup(**h, "localhost"), "10.0.0.1");
    EXPECT_EQ(Lookup(**h, "v6.example"), "2001:db8::1");
    EXPECT_EQ(Lookup(**h, "mapped.example"), "1.2.3.4");
    EXPECT_EQ(Lookup(**h, "multi.example"), "1.1.1.1,2.2.2.2");
    EXPECT_EQ(Lookup(**h, "x.wild.example"), "3.3.3.3");
    EXPECT_EQ(Lookup(**h, "wild.example"), "3.3.3.3");
    EXPECT_EQ(Lookup(**h, "a.example"), "4.4.4.4");  // a chain of aliases ends in an address
}

TEST(Hosts, BadValuesAndCyclesFail) {
    // One bad item refuses the whole list, and the message prints the value as written, with
    // spaces between items. In the two-entry loop the second key is named, because the first one's
    // target was not in the table when it was checked.
    struct Case {
        const char* doc;
        const char* error;
    } cases[] = {
        {"hosts: {a.example: [1.1.1.1, nope]}\n", "[1.1.1.1 nope] is not a valid value"},
        {"hosts: {a.example: single}\n", "single is not a valid value"},
        {"hosts: {a.example: []}\n", "[] is not a valid value"},
        {"hosts: {a.example: 7}\n", "value format error, must be string or array"},
        {"hosts: {a.example: {k: v}}\n", "value format error, must be string or array"},
        {"hosts: {a.example: a.example}\n", "a.example, there is a cycle in domain name mapping"},
        {"hosts: {a.example: b.example, b.example: a.example}\n",
         "b.example, there is a cycle in domain name mapping"},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrText(HostsOf(c.doc)), c.error) << c.doc;
}

}  // namespace
}  // namespace core::config
