// The embedded web UI: the table built from the real build output (bytes, script
// hashes, the page shell and its icons), the resolver's fall-backs, the policy sent
// with HTML only, and the brotli round trip.
#include "ui/asset_embedding.h"
#include "ui/assets.h"
#include "ui/app_config.h"

#include "common/encoding.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace pexolan::ui {
namespace {

namespace fs = std::filesystem;
namespace embedding = ui::embedding;

// The folder is fixed when the test is compiled but read when it runs, so the embedded table is
// compared with the files that are on disk at that moment.
const fs::path kDist = PEXOLAN_UI_DIST_DIR;

// Built from iterators, so zero bytes inside binary files are kept and the result can be compared
// with a file's whole content.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Computed here with OpenSSL directly, independently of the generator.
std::string sha256_source(const std::string& bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  // Takes the form that a policy expects: the algorithm, the Base64 of the 32 digest bytes, and
  // single quotes around both.
  return "'sha256-" + base64_encode(std::span<const std::uint8_t>(digest.data(), size)) + "'";
}

// The built files, by key.
std::map<std::string, std::string> dist_files() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (entry.is_regular_file()) {
      // The path relative to the folder, with forward slashes on every platform and one slash in
      // front: a file x.js in assets becomes "/assets/x.js". This is the form of the table's keys.
      files["/" + entry.path().lexically_relative(kDist).generic_string()] = testing::read_file(entry.path());
    }
  }
  return files;
}

// Uses EXPECT, as the ASSERT macros need a function that returns void. On failure the policy comes
// back empty, and the callers' own checks then fail.
std::string served_index_policy() {
  AssetServer server(embedded_assets(), std::string(production_content_security_policy()), [](auto, auto) {});
  auto page = server.resolve("/index.html");
  EXPECT_TRUE(page && page->content_security_policy);
  return page && page->content_security_policy ? *page->content_security_policy : std::string();
}

// The sources of one directive of a policy.
std::vector<std::string> directive_sources(const std::string& policy, const std::string& name) {
  // Splits at semicolons and then into words. For script-src, "default-src 'self'; script-src
  // 'self' 'x'" gives 'self' and 'x'; a directive that is not there gives an empty list.
  std::vector<std::string> sources;
  std::size_t start = 0;
  while (start < policy.size()) {
    // `find` returns the largest possible value when there is no further semicolon, so the minimum
    // is then the end of the text and the last directive is read too.
    std::size_t end = std::min(policy.find(';', start), policy.size());
    std::istringstream words(policy.substr(start, end - start));
    std::string first, word;
    words >> first;
    // The whole first word must match, so script-src-elem is not taken for script-src.
    if (first == name) {
      while (words >> word) sources.push_back(word);
    }
    start = end + 1;
  }
  return sources;
}

TEST(EmbeddedTable, HoldsExactlyTheBuiltFiles) {
  std::map<std::string, std::string> built = dist_files();
  AssetTable table = embedded_assets();
  // Together with the lookup of each key below, equal counts mean that neither side has a file the
  // other lacks, as long as the table's keys are distinct.
  ASSERT_EQ(table.files.size(), built.size());
  for (const EmbeddedFile& file : table.files) {
    auto found = built.find(std::string(file.key));
    ASSERT_NE(found, built.end()) << file.key;
    auto plain = decompress(file);
    ASSERT_TRUE(plain) << file.key;
    EXPECT_EQ(as_text(*plain), found->second) << file.key;
    EXPECT_EQ(file.plain_size, found->second.size()) << file.key;
  }
  EXPECT_TRUE(std::is_sorted(table.files.begin(), table.files.end(),
                             [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.key < b.key; }));
  for (const char* key : {"/index.html", "/favicon.svg", "/favicon.png", "/favicon.ico", "/apple-touch-icon.png",
                          "/audio/voice-processor.worklet.js"}) {
    EXPECT_NE(table.find(key), nullptr) << key;
  }
}

TEST(EmbeddedTable, ScriptHashesAreThoseOfTheBuiltScripts) {
  // A set, because two scripts with the same content have the same hash and need only one entry.
  std::set<std::string> expected;
  for (const auto& [key, bytes] : dist_files()) {
    if (key.ends_with(".js")) expected.insert(sha256_source(bytes));
  }
  ASSERT_GE(expected.size(), 3u);  // main module, package chunk, browser fallback
  AssetTable table = embedded_assets();
  std::set<std::string> embedded(table.global_script_hashes.begin(), table.global_script_hashes.end());
  EXPECT_EQ(embedded, expected);
  // Comparing as sets hides repeats, so the plain count is checked too: each hash may be listed
  // only once.
  EXPECT_EQ(table.global_script_hashes.size(), expected.size());
  // 8 characters for the opening quote and "sha256-", 44 for the Base64 of 32 bytes, and 1 for the
  // closing quote make 53.
  for (std::string_view hash : table.global_script_hashes) EXPECT_EQ(hash.size(), 53u) << hash;
  EXPECT_TRUE(table.inline_hashes_for("/index.html").empty());

  // The page's policy lists them in script-src, after 'self'.
  std::vector<std::string> script_src = directive_sources(served_index_policy(), "script-src");
  // The calls to `front()` and `begin() + 1` that follow need at least one element.
  ASSERT_FALSE(script_src.empty());
  EXPECT_EQ(script_src.front(), "'self'");
  EXPECT_EQ(std::set<std::string>(script_src.begin() + 1, script_src.end()), expected);
  // As with the table, the count catches a hash that the set comparison would merge with its twin.
  EXPECT_EQ(script_src.size(), expected.size() + 1);
}

TEST(EmbeddedTable, PagePolicyIsTheConfiguredOneOtherwise) {
  std::string policy = served_index_policy();
  // Each hash is removed with the space before it, so what remains must equal the configured
  // policy to the last character.
  std::string without_hashes = std::regex_replace(policy, std::regex(" 'sha256-[A-Za-z0-9+/=]+'"), "");
  EXPECT_EQ(without_hashes, production_content_security_policy());
}

TEST(EmbeddedTable, EveryPathThePageAndItsScriptsReferenceIsInTheTable) {
  AssetTable table = embedded_assets();
  std::map<std::string, std::string> built = dist_files();
  // Captures only paths that start with a slash, which is how the table's keys start; references
  // to other sites are passed over.
  std::regex reference(R"((?:src|href)="(/[^"]+)\")");
  std::string page = built.at("/index.html");
  int references = 0;
  for (std::sregex_iterator it(page.begin(), page.end(), reference), end; it != end; ++it) {
    EXPECT_NE(table.find((*it)[1].str()), nullptr) << (*it)[1];
    ++references;
  }
  EXPECT_GE(references, 6);  // three icons, module script, preload, style sheet
  // Scripts name their chunks without the leading slash, so it is put back for the lookup below.
  std::regex chunk(R"(assets/[A-Za-z0-9_.-]+\.(?:js|css))");
  for (const auto& [key, bytes] : built) {
    if (!key.ends_with(".js")) continue;
    for (std::sregex_iterator it(bytes.begin(), bytes.end(), chunk), end; it != end; ++it) {
      EXPECT_NE(table.find("/" + it->str()), nullptr) << key << " names " << it->str();
    }
  }
}

TEST(PageShell, DocumentLayout) {
  AssetServer server(embedded_assets(), std::string(production_content_security_policy()), [](auto, auto) {});
  // The page is taken from the server and not from disk, so the checks see the bytes after
  // decompression.
  auto page = server.resolve("/");
  ASSERT_TRUE(page);
  std::string html = as_text(page->bytes);
  // Fragments are searched for word for word, so the order of attributes and the spacing inside a
  // tag matter, while the text between fragments is free.
  const char* required[] = {
      "<!doctype html>",
      R"(<html lang="pt-BR" data-theme="dark" data-accent="red" style="background-color: #111318;">)",
      R"(<meta charset="UTF-8" />)",
      R"(<link rel="icon" type="image/png" sizes="32x32" href="/favicon.png" />)",
      R"(<link rel="icon" href="/favicon.ico" sizes="any" />)",
      R"(<link rel="apple-touch-icon" href="/apple-touch-icon.png" />)",
      R"(<meta name="viewport" content="width=device-width, initial-scale=1.0, viewport-fit=cover" />)",
      "<title>Pexolan \u2014 Acesso Remoto P2P</title>",
      R"(<div id="root"></div>)",
  };
  for (const char* fragment : required) EXPECT_NE(html.find(fragment), std::string::npos) << fragment;
  // Main module, then the preloads, then the style sheet, all crossorigin.
  std::smatch module, preload, style;
  // The match objects keep iterators into `html`, so that string must stay alive and unchanged
  // while they are used. Their positions count from its start and are comparable with each other.
  ASSERT_TRUE(std::regex_search(html, module, std::regex(R"(<script type="module" crossorigin src="/assets/[^"]+\.js">)")));
  ASSERT_TRUE(std::regex_search(html, preload, std::regex(R"(<link rel="modulepreload" crossorigin href="/assets/[^"]+\.js">)")));
  ASSERT_TRUE(std::regex_search(html, style, std::regex(R"(<link rel="stylesheet" crossorigin href="/assets/[^"]+\.css">)")));
  EXPECT_LT(module.position(0), preload.position(0));
  EXPECT_LT(preload.position(0), style.position(0));
  EXPECT_LT(style.position(0), html.find("</head>"));
  EXPECT_EQ(html.find("<script>"), std::string::npos);  // no inline script
}

// Plain char may be signed, so each byte passes through an unsigned type first; otherwise a byte
// such as 0x89 would spread its sign into the higher bits. The bytes 00 00 01 00 give 256.
std::uint32_t be32(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint8_t(b[at + 3]);
}

// Width, height and colour type of a PNG's header.
std::array<std::uint32_t, 3> png_header(const std::string& png) {
  // The colour type is the byte at offset 25: 16 bytes before the width, 8 for both dimensions and
  // 1 for the bit depth. Hence at least 26.
  EXPECT_GE(png.size(), 26u);
  // The length is given because the signature is binary and is compared as exactly eight bytes.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  return {be32(png, 16), be32(png, 20), std::uint8_t(png[25])};
}

TEST(PageShell, Icons) {
  std::map<std::string, std::string> built = dist_files();
  constexpr std::uint32_t kRgba = 6;
  EXPECT_EQ(png_header(built.at("/favicon.png")), (std::array<std::uint32_t, 3>{32, 32, kRgba}));
  EXPECT_EQ(png_header(built.at("/apple-touch-icon.png")), (std::array<std::uint32_t, 3>{256, 256, kRgba}));

  const std::string& ico = built.at("/favicon.ico");
  // A 6-byte header followed by six directory entries of 16 bytes each, 102 bytes in all.
  ASSERT_GE(ico.size(), 6u + 6 * 16);
  // Unlike PNG, the icon format stores its numbers with the lowest byte first.
  auto le16 = [&](std::size_t at) { return std::uint8_t(ico[at]) | (std::uint8_t(ico[at + 1]) << 8); };
  auto le32 = [&](std::size_t at) { return std::uint32_t(le16(at)) | (std::uint32_t(le16(at + 2)) << 16); };
  EXPECT_EQ(le16(2), 1);  // icon
  // Stops on another count, because the loop reads exactly six entries.
  ASSERT_EQ(le16(4), 6);
  const std::uint32_t sizes[] = {16, 24, 32, 48, 64, 256};
  for (int i = 0; i < 6; ++i) {
    // Entries follow the header without gaps: the third one, with i = 2, starts at 6 + 32 = 38.
    std::size_t entry = 6 + 16 * i;
    EXPECT_EQ(le16(entry + 6), 32) << i;  // bits per pixel
    // An entry holds the image's length at offset 8 and its place in the file at offset 12. The
    // images are themselves PNG, so the size is read from their own header; the entry's one-byte
    // width could not hold 256.
    std::string image = ico.substr(le32(entry + 12), le32(entry + 8));
    EXPECT_EQ(png_header(image), (std::array<std::uint32_t, 3>{sizes[i], sizes[i], kRgba})) << i;
  }

  const std::string& svg = built.at("/favicon.svg");
  for (const char* fragment : {"viewBox=\"0 0 512 512\"", "id=\"qvxGrad\"", "id=\"qvxShine\"", "#FF5A4A", "#EF4435",
                            "#B91C1C", "rx=\"108\"", "rx=\"96\"", "cx=\"256\" cy=\"404\" r=\"14\""}) {
    EXPECT_NE(svg.find(fragment), std::string::npos) << fragment;
  }
}

// A small table of our own, for the resolver's rules.
class ResolverTable : public ::testing::Test {
 protected:
  // Builds a table as the generator would: plain files by key, their compressed forms, then the
  // entries that join both. Only /about.html gets hashes of its own, so tests can tell those from
  // the hashes common to all pages.
  void SetUp() override {
    add("/about.html", "<p>about</p><script>var a = 1;</script>");
    add("/assets/app.js", "export const app = 1;\n");
    add("/audio/voice.worklet.js", "registerProcessor('v', class {});\n");
    add("/docs/index.html", "<p>docs</p>");
    add("/favicon.svg", "<svg/>");
    add("/index.html", "<!doctype html><div id=\"root\"></div>");
    add("/style.css", "body { color: red; }");
    for (const auto& [key, plain] : plain_) {
      // All files are compressed before the first entry is made. A growing vector moves its
      // strings, which would break an entry that refers to one of them.
      stored_.push_back(embedding::brotli_compress(plain).value());
    }
    std::size_t i = 0;
    for (const auto& [key, plain] : plain_) {
      // Both loops walk the same sorted map, so the i-th compressed string belongs to the i-th
      // key.
      files_.push_back({key, stored_[i++], plain.size()});
    }
    // The served policy must show this text as it stands: hashes come from the table and are not
    // worked out from the page's bytes.
    about_hashes_ = {"'sha256-inlineA'"};
    pages_ = {{"/about.html", about_hashes_}};
  }

  void add(const std::string& key, const std::string& plain) { plain_.emplace(key, plain); }

  // Made from the members at the time of the call, so a test that removes or damages an entry must
  // do so before it asks for a server.
  AssetTable table() const { return AssetTable{files_, kHashes, pages_}; }

  // The logger captures the fixture, so the server must not outlive the test. The policy has a
  // directive after script-src, so hashes have to go into the middle and not simply at the end.
  AssetServer server() {
    return AssetServer(table(), "default-src 'self'; script-src 'self'; object-src 'none'",
                       [this](std::string_view level, std::string_view message) {
                         log_.push_back(std::string(level) + " " + std::string(message));
                       });
  }

  // Static, because the span below only refers to this array and does not hold its elements.
  static constexpr std::string_view kHashesData[] = {"'sha256-one'", "'sha256-two'"};
  static constexpr std::span<const std::string_view> kHashes{kHashesData};

  // The map's order is also the order of the entries: "/about.html" comes first, which the test
  // with the damaged stream relies on.
  std::map<std::string, std::string> plain_;
  std::vector<std::string> stored_;
  std::vector<EmbeddedFile> files_;
  std::vector<std::string_view> about_hashes_;
  std::vector<PageScriptHashes> pages_;
  std::vector<std::string> log_;
};

TEST_F(ResolverTable, FallBacks) {
  struct Case {
    const char* request;
    const char* key;
  };
  // The name is tried as it is, then with ".html", then with "/index.html", and last the page
  // shell: "/docs" is found at the third try. Query and fragment are cut off first and the leading
  // slash is optional, but a second slash, a trailing slash or a different case makes a name that
  // is not found.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/about", "/about.html"},
      {"/about.html", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/index.html"},
      {"/missing", "/index.html"},
      {"/missing/deeper/path", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"assets/app.js", "/assets/app.js"},
      {"//assets/app.js", "/index.html"},
      {"/audio/voice.worklet.js", "/audio/voice.worklet.js"},
      {"/index.html?privacyCurtain=1", "/index.html"},
      {"/?pointerOverlay=1", "/index.html"},
      {"/about?x=1#top", "/about.html"},
      {"/ASSETS/APP.JS", "/index.html"},
  };
  AssetServer resolver = server();
  for (const Case& c : cases) {
    auto key = resolver.resolve_key(c.request);
    ASSERT_TRUE(key) << c.request;
    EXPECT_EQ(*key, c.key) << c.request;
    // Checks the served bytes as well, so `resolve` and `resolve_key` cannot disagree about the
    // choice.
    auto asset = resolver.resolve(c.request);
    ASSERT_TRUE(asset) << c.request;
    EXPECT_EQ(as_text(asset->bytes), plain_.at(c.key)) << c.request;
  }
}

TEST_F(ResolverTable, MissesAreLoggedAtDebugInOrder) {
  AssetServer resolver = server();
  ASSERT_TRUE(resolver.resolve("/index.html"));
  // A direct hit leaves no message; each failed try adds one, which names what is tried next. The
  // names are logged without the leading slash.
  EXPECT_TRUE(log_.empty());
  ASSERT_TRUE(resolver.resolve("/about"));
  EXPECT_EQ(log_, (std::vector<std::string>{"DEBUG asset `about` not found; trying `about.html`"}));
  log_.clear();
  ASSERT_TRUE(resolver.resolve("/missing"));
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "DEBUG asset `missing` not found; trying `missing.html`",
                      "DEBUG asset `missing.html` not found; trying `missing/index.html`",
                      "DEBUG asset `missing/index.html` not found; serving `index.html` instead",
                  }));
}

TEST_F(ResolverTable, NoPageShellMeansNothingIsServed) {
  // Removed before the server is made, so that the resolver never sees the page shell.
  files_.erase(std::remove_if(files_.begin(), files_.end(), [](const EmbeddedFile& f) { return f.key == "/index.html"; }),
               files_.end());
  AssetServer resolver = server();
  EXPECT_FALSE(resolver.resolve("/missing"));
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "ERROR asset `missing` cannot be served: `index.html` is missing from the embedded assets");
  EXPECT_TRUE(resolver.resolve("/assets/app.js"));  // other files still are
}

TEST_F(ResolverTable, DamagedStreamIsRefusedWithAnError) {
  // A byte in the middle is changed and the last one cut off, so the stream is both altered and
  // incomplete. The string is declared before the resolver and so outlives it.
  std::string damaged = stored_.front();
  damaged[damaged.size() / 2] ^= 0x5a;
  damaged.resize(damaged.size() - 1);
  files_.front().stored = damaged;  // "/about.html"
  AssetServer resolver = server();
  // Damage is not treated as a miss: the key exists, so the request fails and does not fall back
  // to the page shell.
  EXPECT_FALSE(resolver.resolve("/about.html"));
  ASSERT_FALSE(log_.empty());
  EXPECT_TRUE(log_.back().starts_with("ERROR embedded asset /about.html")) << log_.back();
}

TEST_F(ResolverTable, PolicyOnHtmlOnlyWithHashes) {
  AssetServer resolver = server();
  auto index = resolver.resolve("/");
  ASSERT_TRUE(index && index->content_security_policy);
  // The hashes follow 'self' and stay in front of the semicolon. Those common to all pages come
  // first, then the page's own, as /about shows next.
  EXPECT_EQ(*index->content_security_policy,
            "default-src 'self'; script-src 'self' 'sha256-one' 'sha256-two'; object-src 'none'");
  auto about = resolver.resolve("/about");
  ASSERT_TRUE(about && about->content_security_policy);
  EXPECT_EQ(*about->content_security_policy,
            "default-src 'self'; script-src 'self' 'sha256-one' 'sha256-two' 'sha256-inlineA'; object-src 'none'");
  for (const char* other : {"/assets/app.js", "/style.css", "/favicon.svg", "/audio/voice.worklet.js"}) {
    auto asset = resolver.resolve(other);
    ASSERT_TRUE(asset) << other;
    EXPECT_FALSE(asset->content_security_policy.has_value()) << other;
  }
}

TEST_F(ResolverTable, ContentTypes) {
  AssetServer resolver = server();
  EXPECT_EQ(resolver.resolve("/")->mime_type, "text/html");
  EXPECT_EQ(resolver.resolve("/assets/app.js")->mime_type, "text/javascript");
  EXPECT_EQ(resolver.resolve("/audio/voice.worklet.js")->mime_type, "text/javascript");
  EXPECT_EQ(resolver.resolve("/style.css")->mime_type, "text/css");
  EXPECT_EQ(resolver.resolve("/favicon.svg")->mime_type, "image/svg+xml");
}

TEST_F(ResolverTable, SharedResolverCallable) {
  // The server passed in is a temporary and gone after this line, so the callable has to keep what
  // it needs. The copy must then serve on its own.
  webview::AssetResolver callable = make_asset_resolver(server());
  webview::AssetResolver copy = callable;
  auto asset = copy("/docs");
  ASSERT_TRUE(asset);
  EXPECT_EQ(as_text(asset->bytes), "<p>docs</p>");
}

TEST(ContentType, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The case of the extension does not matter. It is looked for in the last part of the path only,
  // so "/dir.d/x" has none and gets the general binary type, as an unknown extension does.
  const Case cases[] = {
      {"/index.html", "text/html"},      {"/a/b.HTM", "text/html"},          {"/x.mjs", "text/javascript"},
      {"/x.css", "text/css"},            {"/x.json", "application/json"},    {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/x.png", "image/png"},           {"/x.woff2", "font/woff2"},         {"/x.wasm", "application/wasm"},
      {"/x", "application/octet-stream"}, {"/dir.d/x", "application/octet-stream"}, {"/x.unknown", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(ScriptSrc, Extension) {
  const std::string_view two[] = {"'sha256-a'", "'sha256-b'"};
  const std::string_view page[] = {"'sha256-p'"};
  struct Case {
    const char* policy;
    bool with_hashes;
    const char* expected;
  };
  // Hashes go behind the last source of script-src, before trailing spaces, and script-src-elem is
  // left alone. Existing sources stay, even 'none'. A policy without script-src gets a new
  // directive at its end that holds the hashes only. Without hashes the policy comes back
  // unchanged.
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'; style-src 'self'", true,
       "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b' 'sha256-p'; style-src 'self'"},
      {"script-src 'self'", true, "script-src 'self' 'sha256-a' 'sha256-b' 'sha256-p'"},
      {"default-src 'self'; script-src-elem 'self'; script-src 'none' ", true,
       "default-src 'self'; script-src-elem 'self'; script-src 'none' 'sha256-a' 'sha256-b' 'sha256-p' "},
      {"default-src 'self'", true, "default-src 'self'; script-src 'sha256-a' 'sha256-b' 'sha256-p'"},
      {"default-src 'self'; script-src 'self'", false, "default-src 'self'; script-src 'self'"},
  };
  for (const Case& c : cases) {
    std::string result = c.with_hashes ? extend_script_src(c.policy, two, page) : extend_script_src(c.policy, {}, {});
    EXPECT_EQ(result, c.expected) << c.policy;
  }
}

TEST(Brotli, RoundTrip) {
  std::string random(70000, '\0');
  std::uint32_t state = 12345;
  for (char& c : random) {
    // Unsigned arithmetic wraps at 32 bits, which is well defined. The highest byte is used
    // because the low bits of such a generator repeat after a few steps.
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  // From nothing at all to a long run that shrinks to very little and noise that hardly shrinks.
  // The last input needs its length stated, since it begins with a zero byte.
  const std::string inputs[] = {"", "a", std::string(100000, 'x'), random, std::string("\0\x01\x02\xff", 4)};
  for (const std::string& plain : inputs) {
    auto stored = embedding::brotli_compress(plain);
    ASSERT_TRUE(stored);
    EmbeddedFile file{"/x", *stored, plain.size()};
    auto back = decompress(file);
    ASSERT_TRUE(back) << plain.size();
    EXPECT_EQ(as_text(*back), plain);
  }
}

TEST(Brotli, RecordedSizeMustMatch) {
  std::string plain = "hello hello hello";
  std::string stored = embedding::brotli_compress(plain).value();
  // The text has 17 bytes, so 16, 18 and 0 must each be refused although the stream itself is
  // sound. A wrong size gives an error, not shortened or padded output.
  for (std::size_t size : {plain.size() - 1, plain.size() + 1, std::size_t(0)}) {
    auto back = decompress(EmbeddedFile{"/h.txt", stored, size});
    EXPECT_FALSE(back) << size;
  }
  EXPECT_FALSE(decompress(EmbeddedFile{"/junk", "not brotli at all", 17}));
}

TEST(Generator, ScriptHashSourceKnownValue) {
  EXPECT_EQ(embedding::script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // "abc" is a standard SHA-256 example, so the generator is held to a fixed value and not to a
  // second calculation.
  EXPECT_EQ(embedding::script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(Generator, InlineScriptsOnly) {
  // The first and last scripts have a src, quoted or not, and are loaded from a file, so they are
  // skipped. The tag name may be in any case, `scripts` is another element, and data-src does not
  // count as src. Three scripts remain, hashed in page order over the text between their tags
  // alone.
  std::string html =
      "<script type=\"module\" crossorigin src=\"/assets/a.js\"></script>"
      "<SCRIPT>one()</SCRIPT>"
      "<script type=\"text/javascript\">two()</script>"
      "<scripts>not a script</scripts>"
      "<script data-src=\"x\">three()</script>"
      "<script src=/b.js></script>";
  EXPECT_EQ(embedding::inline_script_hashes(html),
            (std::vector<std::string>{embedding::script_hash_source("one()"), embedding::script_hash_source("two()"),
                                      embedding::script_hash_source("three()")}));
  // A script without a closing tag yields no hash.
  EXPECT_TRUE(embedding::inline_script_hashes("<p>no scripts</p><script>unclosed").empty());
}

TEST(Generator, StringLiteralEscapesEverythingAmbiguous) {
  // Octal escapes always have three digits: the zero byte followed by '1' becomes \0001, which
  // reads back as two characters because an escape ends after the third digit. The input is split
  // into two literals for the same reason. The quote, backslash, question mark and newline become
  // 042, 134, 077 and 012.
  EXPECT_EQ(embedding::cpp_string_literal(std::string("a\0" "1\"\\?\n", 7)), "\"a\\0001\\042\\134\\077\\012\"");
}

TEST(Generator, ReadsFolderSortedAndRequiresThePageShell) {
  testing::TempDir dir;
  fs::create_directories(dir / "assets");
  testing::write_file(dir / "index.html", "<html></html>");
  testing::write_file(dir / "assets" / "b.js", "b");
  testing::write_file(dir / "a.css", "a");
  auto files = embedding::read_front_end_folder(dir.path());
  ASSERT_TRUE(files);
  std::vector<std::string> keys;
  for (const auto& f : *files) keys.push_back(f.key);
  // The files were written in another order; the result is sorted by key, and the subfolder is
  // part of the key.
  EXPECT_EQ(keys, (std::vector<std::string>{"/a.css", "/assets/b.js", "/index.html"}));

  fs::remove(dir / "index.html");
  auto without = embedding::read_front_end_folder(dir.path());
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().text(), dir.path().string() + " holds no index.html");
  // A folder that does not exist is an error too, not an empty list.
  EXPECT_FALSE(embedding::read_front_end_folder(dir / "nowhere"));
}

TEST(Generator, TableSourceNamesEveryFileAndHash) {
  std::vector<embedding::FrontEndFile> files = {
      {"/assets/x.js", "export {};"}, {"/index.html", "<script>inline()</script>"}, {"/s.css", "a{}"}};
  auto source = embedding::render_asset_table_source(files);
  ASSERT_TRUE(source);
  EXPECT_NE(source->find("AssetTable embedded_assets()"), std::string::npos);
  EXPECT_NE(source->find(embedding::script_hash_source("export {};")), std::string::npos);
  // For the page, the hash covers the script's text and not the whole file, unlike the one for the
  // .js file above.
  EXPECT_NE(source->find(embedding::script_hash_source("inline()")), std::string::npos);
  for (const auto& f : files) EXPECT_NE(source->find("\"" + f.key + "\""), std::string::npos) << f.key;

  // Two files under one key are refused, since a lookup could return only one of them.
  std::vector<embedding::FrontEndFile> twice = {{"/a", "1"}, {"/a", "2"}};
  EXPECT_FALSE(embedding::render_asset_table_source(twice));
}

}  // namespace
}  // namespace pexolan::ui
