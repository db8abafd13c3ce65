// The DSN cut against libpq itself: what PDO's pgsql driver hands to libpq
// (the DSN after "pgsql:" with every ";" turned into a blank, then its own
// " connect_timeout=..." behind) is read by PQconninfoParse, before and after
// the cut.
#include <libpq-fe.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calldetail/dsn_cut.h"

namespace callvane::dsn {
namespace {

using Options = std::map<std::string, std::string>;

std::string cut_s(std::string_view s) {
    String c = without_password(s);
    return std::string(c.data(), c.size());
}

// The options libpq reads from a "pgsql:" DSN as PDO passes it on, or none
// when libpq refuses the text.
std::optional<Options> libpq_reads(std::string_view dsn, bool with_pdo_tail) {
    std::string conninfo(dsn.substr(dsn.find(':') + 1));
    std::replace(conninfo.begin(), conninfo.end(), ';', ' ');
    if (with_pdo_tail) conninfo += " connect_timeout=30";
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (error) PQfreemem(error);
    if (!options) return std::nullopt;
    Options out;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (o->val) out[o->keyword] = o->val;
    }
    PQconninfoFree(options);
    return out;
}

// The password values libpq reads from the DSN, either way PDO passes it.
std::vector<std::string> passwords_read(std::string_view dsn) {
    std::vector<std::string> out;
    for (bool tail : {false, true}) {
        if (std::optional<Options> o = libpq_reads(dsn, tail)) {
            for (const char* key : {"password", "sslpassword"}) {
                if (auto it = o->find(key); it != o->end() && !it->second.empty()) out.push_back(it->second);
            }
        }
    }
    return out;
}

bool reads_mark(std::string_view dsn, std::string_view mark) {
    for (const std::string& p : passwords_read(dsn)) {
        if (p.find(mark) != std::string::npos) return true;
    }
    return false;
}

// Each of these leaves a password that libpq reads in a DSN that a cut
// reading pairs only the ways other drivers do would have kept; also a key of
// another driver ending in a password word.
TEST(DsnCutLibpq, PasswordsOnlyLibpqFinds) {
    struct Case {
        const char* dsn;
        const char* stored;
        bool libpq_reads_it;  // libpq takes "SeCr" as password or sslpassword
    } cases[] = {
        // a quoted value needs no blank before the next key
        {"pgsql:host='h'password=SeCr", "pgsql:host='h'password=", true},
        {"pgsql:host='h'sslpassword='SeCr x'dbname=d", "pgsql:host='h'sslpassword=dbname=d", true},
        {"pgsql:host=h sslpassword=SeCr", "pgsql:host=h sslpassword=", true},
        {"pgsql:host=h;sslpassword=SeCr;dbname=d", "pgsql:host=h;sslpassword=;dbname=d", true},
        // ";" becomes a blank, and blanks may stand on both sides of "="
        {"pgsql:host=h;password=;SeCr", "pgsql:host=h;password=", true},
        {"pgsql:host=h;password;=SeCr", "pgsql:host=h;password;=", true},
        {"pgsql:host=h;password;=;;'SeCr;x';port=1", "pgsql:host=h;password;=;port=1", true},
        {"pgsql:host=h password=\\;SeCr", "pgsql:host=h password=", true},
        // libpq decodes percent-escaped query keys
        {"pgsql:postgresql://h/db?%70assword=SeCr", "pgsql:postgresql://h/db?%70assword=", true},
        {"pgsql:postgresql://h/db?sslmode=require&%73sl%70assword=SeCr&port=1",
         "pgsql:postgresql://h/db?sslmode=require&%73sl%70assword=&port=1", true},
        {"pgsql:postgres://h?pass%77ord=SeCr", "pgsql:postgres://h?pass%77ord=", true},
        {"pgsql:postgresql://[::1]:5432,h2/db?sslpassword=SeCr", "pgsql:postgresql://[::1]:5432,h2/db?sslpassword=",
         true},
        // the user information ends at the first "@" when no "/" comes first
        {"pgsql:postgresql://u:a?x=SeCr@h/db", "pgsql:postgresql://u@h/db", true},
        {"pgsql:postgresql://u:a;b=SeCr@h/db?sslmode=disable", "pgsql:postgresql://u@h/db?sslmode=disable", true},
        {"pgsql:postgresql://:SeCr?x=y@[::1]/db", "pgsql:postgresql://@[::1]/db", true},
        // a "//" inside a password is no URI
        {"pgsql:password=;SeCr//b:c host=db1 password=SeCr@x", "pgsql:password= host=db1 password=", true},
        // keys libpq refuses, cut all the same
        {"pgsql:host=h PASSWORD=SeCr", "pgsql:host=h PASSWORD=", false},
        {"pgsql:postgresql://h/db?PassWord=SeCr&x=1", "pgsql:postgresql://h/db?PassWord=&x=1", false},
        {"mysql:host=h;priv_key_file_pwd=SeCr;dbname=d", "mysql:host=h;priv_key_file_pwd=;dbname=d", false},
        // passwords a cut of the other drivers' ways already found stay cut
        // as before
        {"pgsql:host=h password=SeCr dbname=d", "pgsql:host=h password= dbname=d", true},
        {"pgsql:postgresql://u:SeCr@h:5432/db", "pgsql:postgresql://u@h:5432/db", true},
        {"pgsql:postgresql://u:pa@SeCr@host/db?x=a@b", "pgsql:postgresql://u@host/db?x=a@b", false},
        // "/" ends the user information
        {"pgsql:postgresql://h/db?user=me@corp&password=SeCr", "pgsql:postgresql://h/db?user=me@corp&password=",
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reads_mark(c.dsn, "SeCr"), c.libpq_reads_it) << c.dsn;
        const std::string cut = cut_s(c.dsn);
        EXPECT_EQ(cut, c.stored) << c.dsn;
        EXPECT_EQ(cut.find("SeCr"), std::string::npos) << c.dsn;
        EXPECT_FALSE(reads_mark(cut, "SeCr")) << c.dsn;
    }
}

// ---------------------------------------------------------------------------
// Generated DSNs. Every password written into one is framed by MARK on both
// sides, so that a cut that leaves any end of it is seen; the generator puts
// MARK nowhere else and writes no password word in any other text. The other
// pairs are written so that the cut must keep each of them byte for byte.

constexpr std::string_view MARK = "Q7z";

struct Dsn {
    std::string text;
    std::vector<std::string> kept;  // texts the cut keeps as they are
};

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    Dsn pairs() {
        Dsn d{"pgsql:", {}};
        const int count = between(1, 5);
        bool after_quote = false;
        for (int k = 0; k < count; ++k) {
            if (k > 0 || chance(0.2)) d.text += separator(after_quote);
            const bool last = k == count - 1;
            if (chance(0.4)) {
                std::string p = pick(KEPT_PAIRS);
                d.text += p;
                d.kept.push_back(p);
                after_quote = p.back() == '\'';
            } else {
                d.text += password_pair(last, after_quote);
            }
        }
        if (chance(0.2)) d.text += pick(SEPARATORS);
        return d;
    }

    Dsn uri() {
        Dsn d{"pgsql:", {}};
        d.text += chance(0.5) ? "postgresql://" : "postgres://";
        switch (between(0, 4)) {
            case 0: break;
            case 1: d.text += "app@"; break;
            case 2: d.text += "app:@"; break;
            case 3: d.text += ":" + framed(USERINFO_BYTES, USERINFO_ESCAPES) + "@"; break;
            default: d.text += "app:" + framed(USERINFO_BYTES, USERINFO_ESCAPES) + "@"; break;
        }
        std::string place = pick(HOSTS) + pick(PATHS);
        d.text += place;
        if (!place.empty()) d.kept.push_back(place);
        if (chance(0.8)) {
            d.text += "?";
            const int count = between(1, 4);
            for (int k = 0; k < count; ++k) {
                if (k > 0) d.text += "&";
                if (chance(0.4)) {
                    std::string p = pick(KEPT_PARAMS);
                    d.text += p;
                    d.kept.push_back(p);
                } else {
                    d.text += pick(QUERY_PASSWORD_KEYS) + "=" + framed(QUERY_BYTES, QUERY_ESCAPES);
                }
            }
        }
        return d;
    }

    // Tokens in any order: mostly texts libpq refuses, some it reads in
    // surprising ways. Each MARK carries a number of its own.
    std::string tokens() {
        std::string t = chance(0.3) ? "pgsql:postgresql://" : "pgsql:";
        const int count = between(3, 16);
        for (int k = 0; k < count; ++k) {
            if (chance(0.2)) {
                t += std::string(MARK) + std::to_string(serial_++);
            } else {
                t += pick(TOKENS);
            }
        }
        return t;
    }

private:
    static inline const std::vector<std::string> KEPT_PAIRS = {
        "host=db1", "host=/var/run/postgresql", "host=::1", "host=h1,h2", "hostaddr=127.0.0.1",
        "port=5432", "dbname=shop", "dbname='my shop'", "dbname='it\\'s'", "user=app", "user=a\\ b",
        "sslmode=require", "application_name='x y;z'", "options='-c geqo=off'", "connect_timeout=10",
        "target_session_attrs=any", "passfile=/tmp/pgpass", "sslkey=/k/client.key", "dbname=",
    };
    static inline const std::vector<std::string> PASSWORD_KEYS = {
        "password", "password", "sslpassword", "PASSWORD", "Password", "db_pwd", "priv_key_file_pwd", "oldpassword",
    };
    static inline const std::vector<std::string> EQUALS = {
        "=", "=", " =", "= ", " = ", ";=", "=;", "; = ;", "\t=\n", "=;;", ";;=",
    };
    static inline const std::vector<std::string> SEPARATORS = {" ", ";", "  ", "\t", "\n", "; ", " ;", ";;", "\r\n"};
    static inline const std::string UNQUOTED_BYTES = "bcxyzBCXYZ0189!#$%&()*+,-./:<>?@[]^_`{|}~=\"";
    static inline const std::vector<std::string> UNQUOTED_ESCAPES = {"\\ ", "\\;", "\\\\", "\\'", "\\\t", "\\="};
    static inline const std::string QUOTED_BYTES = "bcxyzBCXYZ0189 ;=&?@/:#{}\"\t";
    static inline const std::vector<std::string> QUOTED_ESCAPES = {"\\'", "\\\\", "\\;", "\\b"};
    static inline const std::string USERINFO_BYTES = "bcxyzBCXYZ0189-._~!$&'()*+,;=:?# ";
    static inline const std::vector<std::string> USERINFO_ESCAPES = {"%2F", "%40", "%25", "%20", "%3A"};
    static inline const std::string QUERY_BYTES = "bcxyzBCXYZ0189-._~!$'()*+,;:?#/ ";
    static inline const std::vector<std::string> QUERY_ESCAPES = {"%26", "%3D", "%40", "%25", "="};
    static inline const std::vector<std::string> HOSTS = {
        "", "h", "db.example.com:5432", "[::1]", "[2001:db8::1]:5433", "h1:5432,h2:5433", "[::1],h2:6432",
        "%2Fvar%2Frun%2Fpostgresql", ":5432",
    };
    static inline const std::vector<std::string> PATHS = {"", "/", "/shop", "/my%20db", "/a;b"};
    static inline const std::vector<std::string> KEPT_PARAMS = {
        "sslmode=require", "application_name=x%20y", "connect_timeout=10", "target_session_attrs=read-write",
        "host=h3", "ssl=true",
    };
    static inline const std::vector<std::string> QUERY_PASSWORD_KEYS = {
        "password", "password", "sslpassword", "%70assword", "pass%77ord", "%73slpassword", "%73SL%70assword",
        "PASSWORD", "passWORD", "db_pwd", "%50WD", "sslpass%57ORD",
    };
    static inline const std::vector<std::string> TOKENS = {
        "password", "password=", "sslpassword", "sslpassword=", "PASSWORD", "x_pwd", "host", "host=", "dbname=",
        "%70assword=", "=", "=", "= ", " ", " ", ";", ";", "'", "'", "\\", "\\'", "@", ":", "/", "?", "&", "[",
        "]", ",", "postgresql://", "''", "h", "\t", "{", "}", "%", "%2",
    };

    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    template <class C>
    typename C::value_type pick(const C& c) {
        return c[static_cast<size_t>(between(0, static_cast<int>(c.size()) - 1))];
    }

    // A password framed by MARK, of bytes and escapes of one syntax.
    std::string framed(const std::string& bytes, const std::vector<std::string>& escapes) {
        std::string s(MARK);
        const int count = between(0, 8);
        for (int k = 0; k < count; ++k) {
            if (chance(0.25)) {
                s += pick(escapes);
            } else {
                s += pick(bytes);
            }
        }
        return s += MARK;
    }

    std::string separator(bool after_quote) {
        if (after_quote && chance(0.3)) return "";
        return pick(SEPARATORS);
    }

    // key, "=" with blanks around it, and a value unquoted, quoted, left
    // empty, or (last only) with an unclosed quote.
    std::string password_pair(bool last, bool& after_quote) {
        std::string p = pick(PASSWORD_KEYS) + pick(EQUALS);
        after_quote = false;
        switch (between(0, last ? 4 : 3)) {
            case 0:
            case 1: return p + framed(UNQUOTED_BYTES, UNQUOTED_ESCAPES);
            case 2: after_quote = true; return p + "'" + framed(QUOTED_BYTES, QUOTED_ESCAPES) + "'";
            case 3:  // not a password key, but a URI with a password
                return "dbname" + pick(EQUALS) + "postgresql://app:" + framed("bcxyz019-._~!$*+,", {"%3A"}) + "@h/db";
            default: return p + "'" + framed(QUOTED_BYTES, QUOTED_ESCAPES);
        }
    }

    std::mt19937 rng_;
    int serial_ = 0;
};

void expect_cut(const Dsn& d, int& read_before) {
    const std::string cut = cut_s(d.text);
    if (reads_mark(d.text, MARK)) ++read_before;
    EXPECT_EQ(cut.find(MARK), std::string::npos) << d.text << "\n -> " << cut;
    EXPECT_FALSE(reads_mark(cut, MARK)) << d.text << "\n -> " << cut;
    for (const std::string& k : d.kept) {
        EXPECT_NE(cut.find(k), std::string::npos) << k << " in " << d.text << "\n -> " << cut;
    }
}

// Key/value DSNs and URI DSNs; each generator must write passwords that
// libpq does read (at least the share given) for the test to mean anything.
TEST(DsnCutLibpq, GeneratedPairsAndUris) {
    struct Case {
        const char* what;
        uint32_t seed;
        Dsn (Generator::*make)();
        int min_read_share;  // 1/N of the DSNs
    };
    const Case cases[] = {
        {"pairs", 20250611, &Generator::pairs, 10},
        {"uris", 77, &Generator::uri, 4},
    };
    constexpr int N = 4000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Generator g(c.seed);
        int read_before = 0;
        for (int i = 0; i < N; ++i) expect_cut((g.*c.make)(), read_before);
        EXPECT_GT(read_before, N / c.min_read_share);
    }
}

// In any text, no value that libpq reads as password or sslpassword keeps a
// numbered MARK it held before the cut.
TEST(DsnCutLibpq, GeneratedTokens) {
    Generator g(4242);
    int read_before = 0;
    constexpr int N = 50000;
    for (int i = 0; i < N; ++i) {
        const std::string dsn = g.tokens();
        const std::string cut = cut_s(dsn);
        for (const std::string& p : passwords_read(dsn)) {
            for (size_t at = p.find(MARK); at != std::string::npos; at = p.find(MARK, at + 1)) {
                size_t end = at + MARK.size();
                while (end < p.size() && p[end] >= '0' && p[end] <= '9') ++end;
                const std::string mark = p.substr(at, end - at);
                ++read_before;
                // as a whole token: "Q7z1" must not match inside "Q7z12"
                bool kept = false;
                for (size_t k = cut.find(mark); k != std::string::npos; k = cut.find(mark, k + 1)) {
                    const size_t e = k + mark.size();
                    if (e >= cut.size() || cut[e] < '0' || cut[e] > '9') kept = true;
                }
                EXPECT_FALSE(kept) << mark << " in " << dsn << "\n -> " << cut;
            }
        }
    }
    EXPECT_GT(read_before, 300);
}

}  // namespace
}  // namespace callvane::dsn
