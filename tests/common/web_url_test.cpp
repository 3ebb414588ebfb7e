// URLs by the WHATWG URL Standard. The expected serializations were produced by
// Node's URL class (an implementation of the Standard) for the same inputs.
#include "common/web_url.h"

#include <gtest/gtest.h>

#include <string>

namespace pexolan {
namespace {

struct UrlCase {
  // Escaping depends on the part of the URL: a backquote is percent-encoded in a path and a
  // fragment but kept in a query, and a single quote is encoded only in the query. That last rule
  // holds for http and not for foo, whose row keeps the quote.
  const char* input;
  const char* base;      // nullptr: parsed as an absolute URL
  const char* expected;  // nullptr: a parse failure
};

constexpr UrlCase kCases[] = {
    {"http://192.168.1.1:5000/desc/root.xml", nullptr, "http://192.168.1.1:5000/desc/root.xml"},
    {"HTTP://Router.LAN:80/Root.xml", nullptr, "http://router.lan/Root.xml"},
    {"http://192.168.1.1:5000/desc/root.xml?a=1#frag", nullptr, "http://192.168.1.1:5000/desc/root.xml?a=1#frag"},
    {"  http://10.0.0.1/x\x09\x0A  ", nullptr, "http://10.0.0.1/x"},
    {"http://h/a b?c d#e f", nullptr, "http://h/a%20b?c%20d#e%20f"},
    {"http://h/^`{}|\"<>?q ^`{}|'\"<>#f ^`{}|'\"<>", nullptr, "http://h/^%60%7B%7D|%22%3C%3E?q%20^`{}|%27%22%3C%3E#f%20^%60{}|'%22%3C%3E"},
    {"http://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", nullptr, "http://h/%C3%A9?%C3%A9#%C3%A9"},
    {"http://u:p@h:0081/", nullptr, "http://u:p@h:81/"},
    {"http://u@@h/", nullptr, "http://u%40@h/"},
    {"http://a:b:c@h/", nullptr, "http://a:b%3Ac@h/"},
    {"http://@h/", nullptr, "http://h/"},
    {"http://h:65535/", nullptr, "http://h:65535/"},
    {"http://h:65536/", nullptr, nullptr},
    {"http://h:8x/", nullptr, nullptr},
    {"http://h:/", nullptr, "http://h/"},
    {"http:\\\\h\\p\\q", nullptr, "http://h/p/q"},
    {"http:/x/y", nullptr, "http://x/y"},
    {"http:x/y", nullptr, "http://x/y"},
    {"http://", nullptr, nullptr},
    {"http://A.B.%43/", nullptr, "http://a.b.c/"},
    {"http://%41.com/", nullptr, "http://a.com/"},
    {"http://a%2Eb/", nullptr, "http://a.b/"},
    {"http://a b/", nullptr, nullptr},
    {"http://a%25b/", nullptr, nullptr},
    {"http://a<b/", nullptr, nullptr},
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
    {"http://0300.0250.01.1/", nullptr, "http://192.168.1.1/"},
    {"http://192.168.1.1./", nullptr, "http://192.168.1.1/"},
    {"http://1.2.3.4.5/", nullptr, nullptr},
    {"http://1.2.3.09/", nullptr, nullptr},
    {"http://4294967295/", nullptr, "http://255.255.255.255/"},
    {"http://4294967296/", nullptr, nullptr},
    {"http://256.1.1.1/", nullptr, nullptr},
    {"http://1.256/", nullptr, "http://1.0.1.0/"},
    {"http://foo.09/", nullptr, nullptr},
    {"http://foo.0x/", nullptr, nullptr},
    {"http://[::1]/", nullptr, "http://[::1]/"},
    {"http://[0:0:0:0:0:0:0:1]:8080/", nullptr, "http://[::1]:8080/"},
    {"http://[2001:DB8::20]/", nullptr, "http://[2001:db8::20]/"},
    {"http://[2001:db8:0:0:1:0:0:1]/", nullptr, "http://[2001:db8::1:0:0:1]/"},
    {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
    {"http://[::1.2.3.4]/", nullptr, "http://[::102:304]/"},
    {"http://[::ffff:192.168.1.20]/", nullptr, "http://[::ffff:c0a8:114]/"},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
    {"http://[::1/", nullptr, nullptr},
    {"http://[1::2::3]/", nullptr, nullptr},
    {"http://[::1.2.3]/", nullptr, nullptr},
    {"http://[::01.2.3.4]/", nullptr, nullptr},
    {"http://fa\xC3\x9F.de/", nullptr, "http://xn--fa-hia.de/"},
    {"http://\xC3\xA9.com/", nullptr, "http://xn--9ca.com/"},
    {"http://xn--9ca.com/", nullptr, "http://xn--9ca.com/"},
    {"http://xn--a.com/", nullptr, nullptr},
    {"http://-a-.b/", nullptr, "http://-a-.b/"},
    {"http://a_b/", nullptr, "http://a_b/"},
    {"http://a..b/", nullptr, "http://a..b/"},
    {"http://\xE2\x80\x8D.com/", nullptr, nullptr},
    {"http://a/b/../../c/./d/%2e%2E/e", nullptr, "http://a/c/e"},
    {"http://a/b/./", nullptr, "http://a/b/"},
    {"http://a/b/..", nullptr, "http://a/"},
    {"http://a/b/%2e", nullptr, "http://a/b/"},
    {"ws://192.168.001.20:49154/", nullptr, "ws://192.168.1.20:49154/"},
    {"https://h:443/", nullptr, "https://h/"},
    {"foo:bar", nullptr, "foo:bar"},
    {"foo://\xC3\xB1/x", nullptr, "foo://%C3%B1/x"},
    {"foo://a b/", nullptr, nullptr},
    {"foo:/a/../b", nullptr, "foo:/b"},
    {"foo://h/a?q'#f", nullptr, "foo://h/a?q'#f"},
    {"mailto:a@b?x#y", nullptr, "mailto:a@b?x#y"},
    {"file:///C|/x", nullptr, "file:///C:/x"},
    {"file://localhost/a", nullptr, "file:///a"},
    {"file:c:\\x\\..\\y", nullptr, "file:///c:/y"},
    {"/ctl/IPConn", nullptr, nullptr},
    {"", nullptr, nullptr},
    {"ctl/IPConn", "http://192.168.1.1:5000/desc/root.xml", "http://192.168.1.1:5000/desc/ctl/IPConn"},
    {"/ctl/IPConn", "http://192.168.1.1:5000/desc/root.xml", "http://192.168.1.1:5000/ctl/IPConn"},
    {"http://10.0.0.1:1780/ctl", "http://192.168.1.1:5000/desc/root.xml", "http://10.0.0.1:1780/ctl"},
    {"", "http://192.168.1.1:5000/desc/root.xml?x#y", "http://192.168.1.1:5000/desc/root.xml?x"},
    {"?q", "http://h/a/b?old", "http://h/a/b?q"},
    {"#f", "http://h/a/b?old", "http://h/a/b?old#f"},
    {"../ctl", "http://h/a/b/c", "http://h/a/ctl"},
    {"../../../../ctl", "http://h/a/b/c", "http://h/ctl"},
    {"./", "http://h/a/b/c", "http://h/a/b/"},
    {"//other:81/p", "http://h/a", "http://other:81/p"},
    {"\\\\other\\p", "http://h/a", "http://other/p"},
    {"http:ctl", "http://h/a/b", "http://h/a/ctl"},
    {"https:ctl", "http://h/a/b", "https://ctl/"},
    {"ctl?x y#z w", "http://h/a/b", "http://h/a/ctl?x%20y#z%20w"},
    {"  /ctl  ", "http://h/a/", "http://h/ctl"},
    {"x", "foo:opaque", nullptr},
    {"#x", "foo:opaque", "foo:opaque#x"},
    {"x", "file:///C:/a/b", "file:///C:/a/x"},
    {"/x", "file:///C:/a/b", "file:///C:/x"},
    {"..", "file:///C:/", "file:///C:/"},
};

TEST(WebUrl, ParsesAndSerializesLikeTheStandard) {
  for (const UrlCase& c : kCases) {
    // Declared outside the if because the parse below takes a pointer to it, so it must live until
    // that call is done.
    std::optional<WebUrl> base;
    if (c.base != nullptr) {
      auto parsed_base = parse_web_url(c.base);
      // ASSERT leaves the whole test, so rows after a failing one go unchecked; a failing EXPECT
      // lets the loop go on.
      ASSERT_TRUE(parsed_base) << c.base;
      base = *parsed_base;
    }
    // A null pointer and a base give different results for the same input: "" fails alone, but
    // against a base it yields that base without its fragment, so ?x#y becomes ?x.
    const auto parsed = parse_web_url(c.input, base ? &*base : nullptr);
    if (c.expected == nullptr) {
      EXPECT_FALSE(parsed) << "'" << c.input << "' gave " << (parsed ? parsed->serialize() : "");
    } else {
      ASSERT_TRUE(parsed) << "'" << c.input << "': " << parsed.error().text();
      EXPECT_EQ(parsed->serialize(), c.expected) << "'" << c.input << "'";
      // A serialization parses back to itself.
      const auto again = parse_web_url(parsed->serialize());
      ASSERT_TRUE(again) << parsed->serialize();
      EXPECT_EQ(again->serialize(), c.expected);
    }
  }
}

// The texts are compared whole, so rewording an error message in the parser means changing it here
// as well.
TEST(WebUrl, ErrorsNameTheFailure) {
  EXPECT_EQ(parse_web_url("/ctl").error().text(), "relative URL without a base");
  const auto opaque = parse_web_url("foo:opaque");
  ASSERT_TRUE(opaque);
  // No slash follows the scheme in foo:opaque, so there is no path to resolve "x" against. The
  // table shows that a fragment alone, "#x", is still accepted with this base.
  EXPECT_EQ(parse_web_url("x", &*opaque).error().text(), "relative URL with a cannot-be-a-base base");
  EXPECT_EQ(parse_web_url("http://").error().text(), "empty host");
  // 65536 is one above the largest 16-bit port. It shares its message with the non-digit case
  // below, so the text does not tell the two apart.
  EXPECT_EQ(parse_web_url("http://h:65536/").error().text(), "invalid port number");
  EXPECT_EQ(parse_web_url("http://h:8x/").error().text(), "invalid port number");
  EXPECT_EQ(parse_web_url("http://1.2.3.09/").error().text(), "invalid IPv4 address");
  EXPECT_EQ(parse_web_url("http://[1::2::3]/").error().text(), "invalid IPv6 address");
  // A space is fatal only in the host; in the path, query or fragment it becomes %20.
  EXPECT_EQ(parse_web_url("http://a b/").error().text(), "invalid domain character");
  EXPECT_EQ(parse_web_url("http://xn--a.com/").error().text(), "invalid international domain name");
}

TEST(WebUrl, ExposesWhatARequestNeeds) {
  const auto url = parse_web_url("http://Gateway.lan:5000/ctl/IPConn?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  // Must stop the test on failure, because the next lines dereference the optional host.
  ASSERT_TRUE(url->host);
  EXPECT_EQ(url->host->kind, UrlHostKind::Domain);
  // Host names are lower-cased, while the path checked below keeps its capitals.
  EXPECT_EQ(url->host->serialize(), "gateway.lan");
  EXPECT_EQ(url->port_or_default(), 5000);
  EXPECT_EQ(url->serialize_path(), "/ctl/IPConn");
  // Held without the leading question mark, and the fragment is not part of it.
  EXPECT_EQ(url->query, "x=1");
  const auto plain = parse_web_url("http://[fe80::1]/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host->kind, UrlHostKind::Ipv6);
  // The port stays empty when the URL names none, and port_or_default then falls back on the
  // scheme, 80 for http. An explicit :80 is dropped from the serialization as well, as the
  // Router.LAN row shows.
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->port_or_default(), 80);
}

}  // namespace
}  // namespace pexolan
