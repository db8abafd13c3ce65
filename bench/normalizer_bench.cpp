// Throughput of the SQL normaliser (and of the JSON abbreviation) over a
// mixed set of texts: short queries, 16 KiB queries, long IN lists,
// multi-row INSERTs, comments, non-ASCII text, and texts that need no change.
// Every kind contributes about the same number of bytes per round; the
// figure for a kind and for the whole set is bytes in over time, the median
// of several timed rounds.
//
//     normalizer_bench [--rounds N] [--ms M]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "query_normalizer.h"

using namespace callvane;

namespace {

struct Kind {
    const char* name;
    std::vector<std::string> texts;
    size_t bytes = 0;
};

// Repeats `samples` until they hold about `target` bytes.
Kind make_kind(const char* name, const std::vector<std::string>& samples, size_t target = 256 * 1024) {
    Kind k{name, {}, 0};
    while (k.bytes < target)
        for (const auto& s : samples) {
            k.texts.push_back(s);
            k.bytes += s.size();
        }
    return k;
}

std::vector<Kind> make_set() {
    std::vector<Kind> kinds;
    kinds.push_back(make_kind("short queries", {
        "SELECT id, name FROM users WHERE id = 42",
        "UPDATE sessions SET last_seen = 1700000000 WHERE token = 'a8f5f167f44f4964e6c998dee827110c'",
        "INSERT INTO log (level, msg, at) VALUES ('info', 'user logged in', 1700000000)",
        "SELECT * FROM `orders` WHERE `status` = ? AND `created_at` > ?",
        "DELETE FROM cache WHERE expires < 1700000000",
        "SELECT COUNT(*) FROM t1 JOIN t2 ON t1.a = t2.b WHERE t2.c = -5 AND t1.d <> 'x'",
        "SELECT u.id, p.title FROM users u JOIN posts p ON p.user_id = u.id WHERE u.id IN (?, ?, ?) LIMIT 10",
        "BEGIN",
    }));
    {
        std::string q = "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id WHERE ";
        for (int i = 0; q.size() < 16384; ++i)
            q += "(o.col_" + std::to_string(i) + " = 'value number " + std::to_string(i * 37) + "' AND o.amount_" +
                 std::to_string(i) + " > " + std::to_string(i * 13) + ".75) OR ";
        q += "o.id = 1";
        kinds.push_back(make_kind("16 KiB queries", {q}));
    }
    {
        std::string q = "SELECT id, email FROM accounts WHERE id IN (";
        for (int i = 0; i < 3000; ++i) q += (i ? "," : "") + std::to_string(1000000 + i * 7919);
        q += ") AND deleted = 0";
        std::string p = "SELECT * FROM t WHERE k IN (";
        for (int i = 0; i < 1000; ++i) p += i ? ", ?" : "?";
        p += ")";
        kinds.push_back(make_kind("long IN lists", {q, p}));
    }
    {
        std::string q = "INSERT INTO events (user_id, kind, payload, at) VALUES ";
        for (int i = 0; i < 500; ++i)
            q += (i ? ",\n(" : "(") + std::to_string(i * 31) + ", 'click', '{\"x\":" + std::to_string(i) + "}', " +
                 std::to_string(1700000000 + i) + ")";
        q += " ON DUPLICATE KEY UPDATE at = VALUES(at)";
        kinds.push_back(make_kind("multi-row INSERTs", {q}));
    }
    kinds.push_back(make_kind("comments", {
        "/* app=web route=/users/{id} request_id=4f1c2d */ SELECT id, name FROM users WHERE id = 42 -- primary key lookup\n",
        "-- nightly cleanup job, see runbook section 4\nDELETE FROM sessions /* old ones */ WHERE last_seen < 1699990000",
        "SELECT /*+ MAX_EXECUTION_TIME(1000) */ a, b FROM t /* hint **/ WHERE c = 'x' -- done",
    }));
    kinds.push_back(make_kind("non-ASCII text", {
        "SELECT * FROM produits WHERE nom = 'crème brûlée' AND description LIKE '%été%' AND prix < 12.5",
        "SELECT имя, фамилия FROM пользователи WHERE город = 'Москва' /* комментарий */ AND возраст > 30",
        "SELECT `名前`, `住所` FROM `顧客` WHERE `都市` = '東京' AND\u00a0年齢 >\u300020",
    }));
    kinds.push_back(make_kind("needing no change", {
        "SELECT id, name, email FROM users WHERE id = ? AND status = ?",
        "UPDATE accounts SET balance = balance + ? WHERE id = :id",
        "SELECT `c`.`name`, `o`.`total` FROM `customers` `c` JOIN `orders` `o` ON `o`.`cid` = `c`.`id` WHERE `o`.`id` IN (?, ?)",
    }));
    return kinds;
}

Kind make_json_kind() {
    std::string doc = "{\"filter\":{\"status\":{\"$in\":[\"new\",\"open\",\"pending\"]},\"user_id\":{\"$in\":[";
    for (int i = 0; i < 200; ++i) doc += (i ? "," : "") + std::to_string(i * 17);
    doc += "]}},\"sort\":{\"created\":-1},\"tags\":[\"a,b\",\"[c]\",\"d\\\"e\",\"f\",\"g\",\"h\",\"i\"]}";
    return make_kind("JSON documents", {doc, "{\"_id\":\"6553a1b2c3d4e5f601234567\",\"n\":[1,2,3]}"});
}

using Clock = std::chrono::steady_clock;

// Time of `passes` passes of f over the texts of k. The input copies (the
// caller's) are made and the results released outside the timed part, so
// the figure holds the function's own work and allocations only.
template <class F>
double seconds_for(const Kind& k, F f, int passes) {
    std::vector<String> work(k.texts.size());
    size_t sink = 0;
    double secs = 0;
    for (int p = 0; p < passes; ++p) {
        for (size_t i = 0; i < work.size(); ++i) work[i].assign(k.texts[i].data(), k.texts[i].size());
        const auto t0 = Clock::now();
        for (auto& s : work) {
            s = f(std::move(s));
            sink += s.size();
        }
        secs += std::chrono::duration<double>(Clock::now() - t0).count();
        for (auto& s : work) String().swap(s);
    }
    if (sink == 1) std::puts("");  // keeps the work
    return secs;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    double ms = 150;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--ms")) ms = std::atof(argv[i + 1]);
    }
    auto normalize = [](String s) { return query_normalizer::normalize_query(std::move(s)); };
    auto abbreviate = [](String s) { return query_normalizer::abbreviate_json(std::move(s)); };

    std::vector<Kind> kinds = make_set();
    // Passes per round so that a round of each kind takes about `ms`.
    std::vector<int> passes;
    for (const auto& k : kinds) {
        const double one = std::max(1e-6, seconds_for(k, normalize, 1));
        passes.push_back(std::max(1, static_cast<int>(ms / 1000 / one)));
    }
    // Rounds interleave the kinds; each round's mixed figure is all bytes
    // over all time of that round.
    std::vector<std::vector<double>> rate(kinds.size());
    std::vector<double> mixed;
    for (int r = 0; r < rounds; ++r) {
        double total_secs = 0, total_bytes = 0;
        for (size_t i = 0; i < kinds.size(); ++i) {
            const double secs = seconds_for(kinds[i], normalize, passes[i]);
            const double bytes = static_cast<double>(kinds[i].bytes) * passes[i];
            rate[i].push_back(bytes / secs / 1e6);
            // Equal bytes of every kind in the mixed figure.
            total_secs += secs / passes[i];
            total_bytes += static_cast<double>(kinds[i].bytes);
        }
        mixed.push_back(total_bytes / total_secs / 1e6);
    }
    std::printf("normalize_query, median of %d rounds (MB/s = 10^6 bytes of input per second)\n", rounds);
    for (size_t i = 0; i < kinds.size(); ++i)
        std::printf("  %-22s %9.0f MB/s\n", kinds[i].name, median(rate[i]));
    std::printf("  %-22s %9.0f MB/s\n", "mixed set", median(mixed));

    Kind json = make_json_kind();
    const double one = std::max(1e-6, seconds_for(json, abbreviate, 1));
    const int jp = std::max(1, static_cast<int>(ms / 1000 / one));
    std::vector<double> jr;
    for (int r = 0; r < rounds; ++r)
        jr.push_back(static_cast<double>(json.bytes) * jp / seconds_for(json, abbreviate, jp) / 1e6);
    std::printf("abbreviate_json\n  %-22s %9.0f MB/s\n", json.name, median(jr));
    return 0;
}
