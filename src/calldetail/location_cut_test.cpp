#include "calldetail/location_cut.h"

#include <string>

#include <gtest/gtest.h>

namespace callvane::location {
namespace {

std::string cut_s(std::string_view s) {
    String c = cut(s);
    return std::string(c.data(), c.size());
}

TEST(LocationCut, QueryFragmentAndUserInfo) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"/tmp/a.txt", "/tmp/a.txt"},
        {"/tmp/a.txt?x=1?y", "/tmp/a.txt"},
        {"https://example.com/p?api_key=k", "https://example.com/p"},
        {"?only", ""},
        // a path keeps "#" and "@"; a URL loses its fragment and credentials
        {"/tmp/a#b@c", "/tmp/a#b@c"},
        {"http://h/p#frag", "http://h/p"},
        {"http://h/p#frag?q", "http://h/p"},
        {"http://user:pw@h:8080/p?q#f", "http://h:8080/p"},
        {"ftp://user@h/", "ftp://h/"},
        {"http://u:p@ss@h/x", "http://h/x"},          // last "@" of the authority
        // the authority ends at the first "/", "?" or "#": an "@" after any
        // of them is no user information
        {"redis://:pa?ss#w@h/0", "redis://:pa"},
        {"https://example.com?email=a@b.c", "https://example.com"},
        {"https://h#x@y/z", "https://h"},
        {"http://u:p%40w@example.com#x?y", "http://example.com"},
        {"https://user:pa@ss@example.com/p?key=SECRET#frag", "https://example.com/p"},
        // every authority of nested stream URLs
        {"compress.zlib://http://u:secret@h/x", "compress.zlib://http://h/x"},
        {"php://filter/read=string.toupper/resource=http://u:secret2@h/x", "php://filter/read=string.toupper/resource=http://h/x"},
        {"compress.zlib://u:a@php://filter/resource=ftp://v:b@h/x", "compress.zlib://php://filter/resource=ftp://h/x"},
        {"/tmp/wrap/http://u:p@h/x", "/tmp/wrap/http://h/x"},
        // protocol-relative
        {"//u:secret@h/x", "//h/x"},
        {"//h/x#f", "//h/x"},
        {"http://u:p@h", "http://h"},
        {"http://h/p?mail=a@b", "http://h/p"},        // "@" in the path or query
        {"http://h/a@b", "http://h/a@b"},
        {"HTTPS://U:P@H/", "HTTPS://H/"},
        {"compress.zlib://u:p@x/y", "compress.zlib://x/y"},
        {"1http://u:p@h/", "1http://u:p@h/"},          // not a scheme
        {"mailto:u:p@h", "mailto:u:p@h"},             // no "//": not touched
    };
    for (const Case& c : cases) EXPECT_EQ(cut_s(c.in), c.out) << c.in;
}

// The URL an HTTP client is given may have no scheme; a path may hold "@".
TEST(LocationCut, SchemelessClientUrls) {
    struct Case {
        const char* in;
        const char* url;
        const char* path;
    };
    const Case cases[] = {
        {"u:secret@127.0.0.1:1/a?b", "127.0.0.1:1/a", "u:secret@127.0.0.1:1/a"},
        {"user:pa@ss@example.com/x", "example.com/x", "user:pa@ss@example.com/x"},
        {"example.com/a@b", "example.com/a@b", "example.com/a@b"},
        {"h#x@y/z", "h", "h#x@y/z"},
        {"http://u:p@h/x", "http://h/x", "http://h/x"},
        {"//u:pw@127.0.0.1:1/a", "//127.0.0.1:1/a", "//127.0.0.1:1/a"},
        {"http://127.0.0.1:1/a#f@g", "http://127.0.0.1:1/a", "http://127.0.0.1:1/a"},
    };
    for (const Case& c : cases) {
        String u = cut_url(c.in);
        EXPECT_EQ(std::string(u.data(), u.size()), c.url) << c.in;
        EXPECT_EQ(cut_s(c.in), c.path) << c.in;
    }
}

TEST(LocationCut, LengthCutKeepsTheEndAtACharacterStart) {
    const std::string p200(200, 'a');
    EXPECT_EQ(cut_s(p200), p200);
    const std::string p201 = "b" + std::string(200, 'a');
    EXPECT_EQ(cut_s(p201), "..." + std::string(197, 'a'));
    const std::string p250(250, 'x');
    EXPECT_EQ(cut_s(p250).size(), 200u);

    // 300 bytes, position 103 the second byte of a two-byte character: the
    // kept end starts at 104 (196 bytes after the full stops).
    std::string s(300, 'a');
    s[102] = '\xC3';
    s[103] = '\xA9';
    const std::string got = cut_s(s);
    EXPECT_EQ(got, "..." + s.substr(104));
    EXPECT_EQ(got.size(), 199u);

    // A three-byte character whose last two bytes fall at the cut.
    std::string t(300, 'a');
    t[102] = '\xE2';
    t[103] = '\x82';
    t[104] = '\xAC';
    EXPECT_EQ(cut_s(t), "..." + t.substr(105));

    // The query is cut before the length is measured.
    EXPECT_EQ(cut_s(p200 + "?" + std::string(100, 'q')), p200);
    // Credentials are dropped before the length is measured.
    const std::string url = "http://user:secret@h/" + std::string(190, 'p');
    EXPECT_EQ(cut_s(url), "http://h/" + std::string(190, 'p'));
}

}  // namespace
}  // namespace callvane::location
