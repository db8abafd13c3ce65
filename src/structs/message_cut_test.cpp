#include "structs/message_cut.h"

#include <gtest/gtest.h>

#include <string>

#include "structs/runtime_events.h"

namespace callvane::message_cut {
namespace {

std::string cut_s(std::string_view in) {
    String s(in);
    cut_urls(s);
    return std::string(s.data(), s.size());
}

struct Case {
    const char* in;
    const char* out;
};

TEST(MessageCut, PhpStreamWarnings) {
    // As PHP writes them: it hides the user information only up to the
    // first "@".
    const Case cases[] = {
        {"fopen(http://..@er:pw@127.0.0.1:1/x): Failed to open stream: Connection refused",
         "fopen(http://127.0.0.1:1/x): Failed to open stream: Connection refused"},
        {"fopen(http://..@er:pw@127.0.0.1:1/x#frag): Failed to open stream: Connection refused",
         "fopen(http://127.0.0.1:1/x): Failed to open stream: Connection refused"},
        {"fopen(http://..@er:pw@127.0.0.1:1): Failed to open stream: Connection refused",
         "fopen(http://127.0.0.1:1): Failed to open stream: Connection refused"},
        {"file_get_contents(compress.zlib://...@er:pw@127.0.0.1:1/x): Failed to open stream: operation failed",
         "file_get_contents(compress.zlib://127.0.0.1:1/x): Failed to open stream: operation failed"},
        // one slash and backslashes are printed as given
        {"fopen(http:/us:pw@127.0.0.1:1/x): Failed to open stream: No such file or directory",
         "fopen(http:/127.0.0.1:1/x): Failed to open stream: No such file or directory"},
        {"fopen(http:\\\\us@er:pw@h/x#f): Failed", "fopen(http:\\\\h/x): Failed"},
        // a password with a blank or ")" that the http wrapper sends as is
        {"fopen(http://..@er:p w@127.0.0.1:1/x): Failed", "fopen(http://127.0.0.1:1/x): Failed"},
        {"fopen(http://..@er:p w@127.0.0.1:1): Failed", "fopen(http://127.0.0.1:1): Failed"},
        {"fopen(http://..@er:p)w@h/x): Failed", "fopen(http://h/x): Failed"},
        {"SplFileObject::__construct(https://..@er:pw@h:443/a?b=1#c): Failed to open stream: x",
         "SplFileObject::__construct(https://h:443/a?b=1): Failed to open stream: x"},
        // nothing to cut
        {"fopen(http://127.0.0.1:1/x): Failed to open stream: Connection refused",
         "fopen(http://127.0.0.1:1/x): Failed to open stream: Connection refused"},
        {"fopen(http://h): Failed to open stream: HTTP request failed! HTTP/1.1 404 Not Found",
         "fopen(http://h): Failed to open stream: HTTP request failed! HTTP/1.1 404 Not Found"},
        {"opendir(glob://*.txt): Failed to open directory: x", "opendir(glob://*.txt): Failed to open directory: x"},
        {"include(/var/www/a@b/x.php): Failed to open stream", "include(/var/www/a@b/x.php): Failed to open stream"},
        // a search path: "lib:/usr" reads as a URL, with nothing to cut
        {"Failed opening 'x.php' for inclusion (include_path='.:/usr/share/php:/opt/lib:/srv/a@b')",
         "Failed opening 'x.php' for inclusion (include_path='.:/usr/share/php:/opt/lib:/srv/a@b')"},
    };
    for (const Case& c : cases) EXPECT_EQ(cut_s(c.in), c.out) << c.in;
}

TEST(MessageCut, UrlsAnywhereInTheMessage) {
    const Case cases[] = {
        // at the start, in the middle, at the end; one and several
        {"http://u:p@h/ failed", "http://h/ failed"},
        {"failed at http://u:p@h/#frag", "failed at http://h/"},
        {"failed at http://u:p@h/x#frag: timeout", "failed at http://h/x: timeout"},
        {"from ftp://a:b@h1/x to sftp://c:d@h2/y#z, failed", "from ftp://h1/x to sftp://h2/y, failed"},
        {"http://a@h1 http://b@h2\thttp://c@h3", "http://h1 http://h2\thttp://h3"},
        {"a http://u:p@h/x#f\nnext https://v:q@g/", "a http://h/x\nnext https://g/"},
        // nested stream URLs and a URL in a query string
        {"compress.zlib://http://u:p@h/x", "compress.zlib://http://h/x"},
        {"compress.zlib://u:a@php://filter/resource=ftp://v:b@h/x", "compress.zlib://php://filter/resource=ftp://h/x"},
        {"http://h/r?to=https://u:p@x/#f", "http://h/r?to=https://x/"},
        // the user information runs to the authority's last "@"; an "@" in
        // the path or query is kept, and so is the query
        {"see http://us@er:pw@h/x", "see http://h/x"},
        {"see http://u@h/a@b", "see http://h/a@b"},
        {"http://h/a@b/c", "http://h/a@b/c"},
        {"http://h/p?mail=a@b#f", "http://h/p?mail=a@b"},
        {"http://h?x=a@b", "http://h?x=a@b"},
        {"http://u:p@[::1]:8080/x", "http://[::1]:8080/x"},
        // quoted, bracketed, in JSON
        {"Cannot open 'http://u:p@h' now", "Cannot open 'http://h' now"},
        {"see <http://u:p@h>", "see <http://h>"},
        {"(see http://h/x#f).", "(see http://h/x)."},
        {"{\"url\":\"http://u:p@h/#x\"}", "{\"url\":\"http://h/\"}"},
        {"{\"url\":\"http://h\",\"user\":\"a@b\"}", "{\"url\":\"http://h\",\"user\":\"a@b\"}"},
        // a blank after a host ends the authority
        {"http://localhost:8080 failed for admin@example.com", "http://localhost:8080 failed for admin@example.com"},
        {"smtp://u@mail.example.com as admin@example.com", "smtp://mail.example.com as admin@example.com"},
        // schemes
        {"svn+ssh://u@h/r", "svn+ssh://h/r"},
        {"HTTPS://U:P@H/", "HTTPS://H/"},
        {"1http://u:p@h/", "1http://h/"},  // the scheme starts at the first letter
        {"zip:///tmp/a.zip#x.txt): no", "zip:///tmp/a.zip): no"},
        // UTF-8 around and inside
        {"\xc3\xa9 http://\xc3\xbc:p@h\xc3\xa9/x#\xc3\x9f ok", "\xc3\xa9 http://h\xc3\xa9/x ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(cut_s(c.in), c.out) << c.in;
}

TEST(MessageCut, TextThatIsNoUrlStays) {
    for (const char* in : {
             "", "mail to a@b.c: failed", "Error: user a@b rejected at 12:30", "mailto:u:p@h", "ratio 1:/2@3",
             "C:\\Users\\me\\x", "a:", ":/", "://u:p@h", "#not:a@fragment", "Undefined array key \"x@y\"",
         }) {
        EXPECT_EQ(cut_s(in), in) << in;
    }
}

// A URL whose end is not in the message (a program that cut it short, or a
// password with a blank and no "@" after it): what follows the last "@" is
// no host, so the whole authority goes.
TEST(MessageCut, UrlCutShort) {
    const Case cases[] = {
        {"failed at http://us@er:p", "failed at http://"},
        {"failed at http://us@er:pw@h", "failed at http://h"},
        {"failed at http://u:p", "failed at http://"},
        {"failed at http://u:", "failed at http://u:"},  // a host with an empty port
        {"failed at http://h/x#fr", "failed at http://h/x"},
        {"failed at http://u:p@[::1", "failed at http://"},
        {"Connecting to http://user:secret failed", "Connecting to http:// failed"},
        {"http://", "http://"},
        {"http:/", "http:/"},
    };
    for (const Case& c : cases) EXPECT_EQ(cut_s(c.in), c.out) << c.in;
}

// Many URLs, overlapping ranges (every URL lies in the fragment of the first).
TEST(MessageCut, ManyUrlsInOneMessage) {
    std::string in = "x:/h";
    std::string out = "x:/h";
    for (int i = 0; i < 20000; ++i) in += "#u:/p@q";
    in += " tail";
    out += " tail";
    EXPECT_EQ(cut_s(in), out);

    in.clear();
    out.clear();
    for (int i = 0; i < 20000; ++i) {
        in += "a http://u:p@h/x#f ";
        out += "a http://h/x ";
    }
    EXPECT_EQ(cut_s(in), out);
}

// The store cuts the messages of the samples it keeps; counts and the other
// fields stay.
TEST(MessageCut, AppliedToStoredSamples) {
    RuntimeEvents e;
    ErrorSample s{String("warning"), String("http://u:p@h/f.php"), 3,
                  String("fopen(http://..@er:pw@h/x#f): Failed to open stream")};
    e.record_error(ErrorBucket::Warning, &s);
    ExceptionSample x{String("Exception"), String("failed at http://u:p@h/#frag"), String("f.php"), 4};
    e.record_exception(&x);
    ASSERT_EQ(e.error_samples.size(), 1u);
    EXPECT_EQ(e.error_samples[0].message, "fopen(http://h/x): Failed to open stream");
    EXPECT_EQ(e.error_samples[0].file, "http://u:p@h/f.php");
    EXPECT_EQ(e.error_samples[0].line, 3u);
    EXPECT_EQ(e.error_count(ErrorBucket::Warning), 1u);
    ASSERT_EQ(e.exception_samples.size(), 1u);
    EXPECT_EQ(e.exception_samples[0].message, "failed at http://h/");
    EXPECT_EQ(e.exception_samples[0].class_name, "Exception");
    EXPECT_EQ(e.exception_count, 1u);
}

}  // namespace
}  // namespace callvane::message_cut
