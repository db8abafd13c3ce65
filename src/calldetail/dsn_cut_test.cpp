/*
 * Runs `without_password` over a fixed table of DSNs and compares each result with the exact text
 * expected. Rows that must lose a password stand beside rows that must come back unchanged, so
 * cutting too much fails just as cutting too little does. The checks work on text alone and call
 * no database driver. Rows share no state, so their order does not matter and a new syntax needs
 * only a new row.
 */
#include "calldetail/dsn_cut.h"

#include <string>

#include <gtest/gtest.h>

namespace callvane::dsn {
namespace {

// Copies by pointer and length, so the result does not depend on a terminating zero, and gives the
// checks a `std::string` to compare, search and print.
std::string cut_s(std::string_view s) {
    String c = without_password(s);
    return std::string(c.data(), c.size());
}

TEST(DsnCut, RemovesEveryPasswordValue) {
    struct Case {
        const char* dsn;
        // The whole expected output, not just a fragment. A pair keeps its key and "=", and blanks
        // after "=" go with the value: "pwd = s3cr3t ;UID=u" leaves "pwd =;UID=u". A URI password
        // takes its ":" along: "u:s3cr3t@h" leaves "u@h".
        const char* stored;
    } cases[] = {
        {"sqlite::memory:", "sqlite::memory:"},
        {"mysql:host=db;dbname=shop", "mysql:host=db;dbname=shop"},
        {"mysql:host=db;user=u;password=s3cr3t;dbname=shop", "mysql:host=db;user=u;password=;dbname=shop"},
        {"pgsql:host=db;PassWord=s3cr3t", "pgsql:host=db;PassWord="},
        {"odbc:DSN=x;UID=u;PWD=s3cr3t", "odbc:DSN=x;UID=u;PWD="},
        {"odbc:PWD=s3cr3t;UID=u", "odbc:PWD=;UID=u"},
        {"odbc:DSN=x; pwd = s3cr3t ;UID=u", "odbc:DSN=x; pwd =;UID=u"},
        {"odbc:DSN=x;PWD={s3;cr3t};UID=u", "odbc:DSN=x;PWD=;UID=u"},
        {"mysql:password=a;pwd=b;password=c", "mysql:password=;pwd=;password="},
        {"pgsql://user:s3cr3t@db:5432/shop", "pgsql://user@db:5432/shop"},
        {"mysql:uri=mysql://u:s3cr3t@h/db?x=1", "mysql:uri=mysql://u@h/db?x=1"},
        {"mysql://u@h/db", "mysql://u@h/db"},
        {"mysql://h:3306/db", "mysql://h:3306/db"},
        {"mysql:host=h;passwordx=keep", "mysql:host=h;passwordx=keep"},
        {"", ""},
        // PDO's ";;" stands for a ";" inside a value
        {"mysql:host=x;password=s3c;;ret", "mysql:host=x;password="},
        {"mysql:host=x;password=a;;s3;dbname=d", "mysql:host=x;password=;dbname=d"},
        // libpq: pairs split at blanks and newlines, quoted values with
        // backslash escapes
        {"pgsql:host=x port=5432 user=u password=s3cret dbname=d", "pgsql:host=x port=5432 user=u password= dbname=d"},
        {"pgsql:host=x;user=u password=s3cret", "pgsql:host=x;user=u password="},
        {"pgsql:host=x\npassword=s3cret\ndbname=d", "pgsql:host=x\npassword=\ndbname=d"},
        {"pgsql:host=x;password='a;s3 b'", "pgsql:host=x;password="},
        {"pgsql:host=x;password = 'it\\'s3;x' dbname=d", "pgsql:host=x;password = dbname=d"},
        {"pgsql:host=x password=s3\\ cret dbname=d", "pgsql:host=x password= dbname=d"},
        {"pgsql:password='s3 unclosed dbname=d", "pgsql:password="},
        // ODBC braces ("}}" inside), also unclosed
        {"odbc:Driver={x};Server=h;PWD={s3}}cr;et};UID=u", "odbc:Driver={x};Server=h;PWD=;UID=u"},
        {"odbc:Driver={x};PWD={s3cret;UID=u", "odbc:Driver={x};PWD="},
        // URI passwords holding "?", "#", ";", "/", "@": the user
        // information ends at the last "@" before the host
        {"pgsql:postgresql://u:s3?cret@h/db", "pgsql:postgresql://u@h/db"},
        {"pgsql:postgresql://u:s3#cret@h/db", "pgsql:postgresql://u@h/db"},
        {"pgsql:postgresql://u:s3;cret@h/db", "pgsql:postgresql://u@h/db"},
        {"pgsql:postgresql://u:s3/cret@h/db", "pgsql:postgresql://u@h/db"},
        {"pgsql:postgresql://u:pa@s3@host/db?x=a@b", "pgsql:postgresql://u@host/db?x=a@b"},
        {"pgsql:postgresql://h:5432/db?user=me@corp", "pgsql:postgresql://h:5432/db?user=me@corp"},
        {"oci:dbname=//u:s3cret@host:1521/db", "oci:dbname=//u@host:1521/db"},
        // URI query parameters
        {"pgsql:postgresql://h/db?password=s3cret", "pgsql:postgresql://h/db?password="},
        {"pgsql:postgresql://h/db?user=u&password=s3cret&sslmode=require",
         "pgsql:postgresql://h/db?user=u&password=&sslmode=require"},
        {"mysql:uri=mysql://h/db?PWD=s3;;x;dbname=d", "mysql:uri=mysql://h/db?PWD=;dbname=d"},
        {"sqlsrv:Server=h;Database=d;pwd=s3cret", "sqlsrv:Server=h;Database=d;pwd="},
        // any key ending in a password word, in every pair syntax; keys that
        // only start with one keep their value
        {"mysql:host=h;priv_key_file_pwd=s3cret;dbname=d", "mysql:host=h;priv_key_file_pwd=;dbname=d"},
        {"odbc:DSN=x;Old_PassWord={s3;x};UID=u", "odbc:DSN=x;Old_PassWord=;UID=u"},
        {"mysql:uri=mysql://h/db?ssl_key_pwd=s3&x=1", "mysql:uri=mysql://h/db?ssl_key_pwd=&x=1"},
        {"mysql:host=h;pwdfile=keep;passwords=keep", "mysql:host=h;pwdfile=keep;passwords=keep"},
    };
    // The EXPECT macros do not stop the loop, so one run reports every failing row, each named by
    // its input DSN.
    for (const auto& c : cases) {
        const std::string cut = cut_s(c.dsn);
        // Needed besides the search below: if the value in "password=s3c;;ret" ended at the first
        // ";", the leftover ";;ret" would hold no "s3" and only this comparison would fail.
        EXPECT_EQ(cut, c.stored) << c.dsn;
        // Catches an expected text that itself keeps part of a password. It relies on "s3" being
        // written only inside passwords, so a host, key or other kept value in a new row must not
        // contain it.
        EXPECT_EQ(cut.find("s3"), std::string::npos) << c.dsn;
    }
}

}  // namespace
}  // namespace callvane::dsn
