#include "zend/db_recorders.h"

#include <string>

#include <gtest/gtest.h>

namespace callvane {
namespace {

TEST(DsnWithoutPassword, RemovesEveryPasswordValue) {
    struct Case {
        const char* dsn;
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(trace_callbacks::dsn_without_password(c.dsn)), c.stored) << c.dsn;
        EXPECT_EQ(std::string(trace_callbacks::dsn_without_password(c.dsn)).find("s3"), std::string::npos) << c.dsn;
    }
}

}  // namespace
}  // namespace callvane
