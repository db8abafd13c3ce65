// cut_url against libcurl's own URL parser: whatever user name or password
// libcurl reads from a URL that curl or Guzzle is given must be gone from
// the recorded text, and a URL in which libcurl reads none keeps its bytes.
#include "calldetail/location_cut.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace callvane::location {
namespace {

std::string cut_url_s(std::string_view s) {
    String c = cut_url(s);
    return std::string(c.data(), c.size());
}

// What libcurl reads as user name and password from a URL given through
// CURLOPT_URL: the transfer setup parses it with these flags.
struct Login {
    bool parsed = false;
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool any() const { return user || password; }
};

Login libcurl_login(const std::string& url) {
    Login out;
    std::unique_ptr<CURLU, void (*)(CURLU*)> h(curl_url(), curl_url_cleanup);
    if (!h) return out;
    if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return out;
    }
    out.parsed = true;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* v = nullptr;
        if (curl_url_get(h.get(), which, &v, 0) != CURLUE_OK || !v) return std::nullopt;
        std::string s(v);
        curl_free(v);
        return s;
    };
    out.user = part(CURLUPART_USER);
    out.password = part(CURLUPART_PASSWORD);
    return out;
}

// The text before the first "?" and then before the first "#".
std::string without_query_and_fragment(std::string s) {
    s = s.substr(0, s.find('?'));
    return s.substr(0, s.find('#'));
}

// The checks for one URL made of `before`, the user information `login`
// ("user[:password]@" or empty) and `after`.
void check_against_libcurl(const std::string& before, const std::string& login, const std::string& after) {
    const std::string url = before + login + after;
    const std::string got = cut_url_s(url);
    const Login in = libcurl_login(url);
    if (in.any()) {
        for (const std::optional<std::string>& secret : {in.user, in.password}) {
            if (secret && !secret->empty()) {
                EXPECT_EQ(got.find(*secret), std::string::npos) << url << " -> " << got;
            }
        }
        // "..." and the end of a long text is no URL of its own any more.
        if (!got.starts_with("...")) {
            EXPECT_FALSE(libcurl_login(got).any()) << url << " -> " << got;
        }
    } else if (in.parsed && url.find('@') != std::string::npos && url.size() <= MAX_LOCATION_BYTES) {
        // An "@" in which libcurl reads no user information stays.
        EXPECT_EQ(got, without_query_and_fragment(url)) << url;
    }
    // Where libcurl reads just the user information put in, only that goes:
    // the rest is cut as it would be without it.
    if (login.empty() || !in.parsed) return;
    const std::string_view both(login.data(), login.size() - 1);
    const size_t colon = both.find(':');
    const std::string user(both.substr(0, colon));
    const std::optional<std::string> password =
        colon == std::string_view::npos ? std::nullopt : std::optional<std::string>(both.substr(colon + 1));
    if (in.user == user && in.password == password) {
        EXPECT_EQ(got, cut_url_s(before + after)) << url;
    }
}

// The URLs the report names, and their neighbours, each with the user
// information libcurl reads there.
TEST(LocationCutLibcurl, UserInformationLibcurlReads) {
    struct Case {
        const char* in;
        const char* user;      // as libcurl reads it
        const char* password;  // null: none
        const char* out;
    };
    const Case cases[] = {
        {"http://u:pw@host/x", "u", "pw", "http://host/x"},
        {"http:/u:pw@host/x", "u", "pw", "http:/host/x"},
        {"http:///u:pw@host/x", "u", "pw", "http:///host/x"},
        {"https:///u:pw@host:8443/x?k=v", "u", "pw", "https:///host:8443/x"},
        // a "\" is no slash to libcurl: it starts the user name, or the
        // text has no scheme and its user name is "http"
        {"http:/\\u:pw@host", "\\u", "pw", "http:/host"},
        {"http:\\\\u:pw@host", "http", "\\\\u:pw", "host"},
        {"http:\\u:pw@host/x", "http", "\\u:pw", "host/x"},
        {"http://u\\p:w@h/", "u\\p", "w", "http://h/"},
        {"HTTP://u:pw@host/", "u", "pw", "HTTP://host/"},
        {"HtTpS:/u:pw@host/", "u", "pw", "HtTpS:/host/"},
        {"foo://u:pw@host/", "u", "pw", "foo://host/"},
        {"1http://u:pw@host/", "u", "pw", "1http://host/"},
        {"9://u:pw@host/", "u", "pw", "9://host/"},
        {"a+b.c-d:/u:pw@host/", "u", "pw", "a+b.c-d:/host/"},
        {"mailto:u:pw@host", "mailto", "u:pw", "host"},
        {"u:pw@host:8080/x", "u", "pw", "host:8080/x"},
        {"u:pw@[::1]:8080/x", "u", "pw", "[::1]:8080/x"},
        {"http:/u:pw@[fe80::1%25eth0]/", "u", "pw", "http:/[fe80::1%25eth0]/"},
        {"http:/u%3Ax:p%40w@host/", "u%3Ax", "p%40w", "http:/host/"},
        {"http:/u;o:pw@host/", "u;o", "pw", "http:/host/"},
        {"http:/u@host/", "u", nullptr, "http:/host/"},
        {"http:/:pw@host/", "", "pw", "http:/host/"},
        {"http:/u:pw@host#x@y", "u", "pw", "http:/host"},
        {"http:/u:pw@host/p@q?m=a@b", "u", "pw", "http:/host/p@q"},
    };
    for (const Case& c : cases) {
        const Login in = libcurl_login(c.in);
        ASSERT_TRUE(in.parsed) << c.in;
        EXPECT_EQ(in.user.value_or("<none>"), c.user) << c.in;
        EXPECT_EQ(in.password.value_or("<none>"), c.password ? c.password : "<none>") << c.in;
        EXPECT_EQ(cut_url_s(c.in), c.out) << c.in;
        EXPECT_FALSE(libcurl_login(c.out).any()) << c.out;
    }
}

// Where libcurl reads no user information, or refuses the URL, the text is
// kept as before; a refused URL with an "@" in its authority loses that part
// all the same.
TEST(LocationCutLibcurl, OtherUrlsKeepTheirBytes) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"http:/host/p@q", "http:/host/p@q"},
        {"http:///host/p@q?x@y", "http:///host/p@q"},
        {"http:\\\\host/p@q", "http:\\\\host/p@q"},
        {"1http://host/a@b", "1http://host/a@b"},
        {"HTTP://host/a@b#c@d", "HTTP://host/a@b"},
        {"[::1]:8080/a@b", "[::1]:8080/a@b"},
        {"file:/u:p@h/x", "file:/u:p@h/x"},  // a file URL has no user information
        {"FILE:///u:p@h/x", "FILE:///u:p@h/x"},
        {"file://u:p@h/x", "file://h/x"},    // refused: a file URL's host is local
        {"http:\\/u:p@h", "http:\\/u:p@h"},  // refused by libcurl: no host
        {"//u:pw@host/x", "//host/x"},       // refused: no host
        {"http:////u:pw@host/x", "http:////host/x"},  // refused: four slashes
        {"http://u:p@ss@h/x", "http://h/x"},          // refused: "@" in the host
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cut_url_s(c.in), c.out) << c.in;
        EXPECT_FALSE(libcurl_login(c.out).any()) << c.out;
    }
}

// Several thousand URLs built from schemes (case, digits), runs of "/" and
// "\" after the ":", user information of several shapes, hosts (ports, IPv6
// literals) and paths, queries and fragments with "@" in them.
TEST(LocationCutLibcurl, GeneratedUrls) {
    const std::vector<std::string> schemes = {"", "http", "HTTP", "HtTpS", "ftp", "foo", "1http", "a+b.c-d", "file"};
    std::vector<std::string> runs = {""};  // every mix of "/" and "\" of 0 to 4 bytes
    for (size_t n = 1; n <= 4; ++n) {
        for (unsigned bits = 0; bits < (1u << n); ++bits) {
            std::string r;
            for (size_t i = 0; i < n; ++i) r += (bits >> i) & 1 ? '\\' : '/';
            runs.push_back(r);
        }
    }
    const std::string long_user(240, 'U');
    const std::vector<std::string> logins = {
        "",           "usrA@",          "usrA:pwdB@",    ":pwdB@",       "usrA:@",      "usr%41:pw%40dB@",
        "usrA;opt:pwdB@", "us@rA:pwdB@", "usrA\\x:pwdB@", "usrA:pw:dB@", long_user + ":pwdB@",
    };
    const std::vector<std::string> hosts = {"h.test", "127.0.0.1:8080", "[::1]", "[::1]:443", "[fe80::1%25eth0]:80",
                                            "dict.example"};
    const std::vector<std::string> rests = {"",     "/p",      "/p@q",        "?q=a@b",
                                            "#f@g", "/a?m=x@y#z@w", "\\path@x", "/" + std::string(300, 'P')};
    size_t checked = 0;
    size_t with_login = 0;
    for (const std::string& scheme : schemes) {
        for (const std::string& run : runs) {
            const std::string start = scheme.empty() ? run : scheme + ":" + run;
            for (const std::string& login : logins) {
                for (const std::string& host : hosts) {
                    for (const std::string& rest : rests) {
                        check_against_libcurl(start, login, host + rest);
                        ++checked;
                        if (libcurl_login(start + login + host + rest).any()) ++with_login;
                    }
                }
            }
        }
    }
    // The set reaches libcurl's user information often, not by accident.
    EXPECT_GT(with_login, checked / 4) << checked;

    // A URL of 10,000 bytes with its credentials at the front.
    const std::string login = "u:" + std::string(5000, 'S') + "@";
    const std::string path = "h.test/" + std::string(5000, 'x');
    check_against_libcurl("http:/", login, path);
    EXPECT_TRUE(libcurl_login("http:/" + login + path).any());
}

}  // namespace
}  // namespace callvane::location
