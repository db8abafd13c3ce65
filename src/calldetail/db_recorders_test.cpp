// Statement phases through the dispatch, over fake call frames.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flags.h"
#include "interning/func_name_pool.h"
#include "structs/symbol.h"
#include "testing/fake_engine.h"
#include "zend/calldetail/statement_map.h"
#include "zend/trace_callbacks.h"

namespace callvane {
namespace {

struct Detail {
    testing::FakeEngine engine;

    Detail() {
        trace_callbacks::reset_caches();
        func_name_pool().clear();
        thread_cells().active_feature_flags = CallvaneFeatureFlags::PDO;
    }
    ~Detail() {
        trace_callbacks::reset_caches();
        func_name_pool().clear();
        thread_cells().active_feature_flags = 0;
    }

    // One call of `name` (object `self`, arguments `args`) returning `result`;
    // gives the frame's metadata as a map.
    std::map<std::string, std::string> call(std::string_view name, void* self, std::vector<ZvalValue> args,
                                            ZvalValue result = ZvalValue::null()) {
        testing::FakeFrame* frame = engine.frame(engine.fn(name));
        frame->this_object = self;
        for (ZvalValue& a : args) frame->args.push_back(std::move(a));
        const uint32_t id = func_name_pool().get_or_insert(name);
        Symbol sym;
        sym.func_id = id;
        trace_callbacks::process_begin(sym, testing::call_of(*frame), id);
        std::map<std::string, std::string> out;
        sym.meta.for_each([&](MetaKey k, const MetaValue& v) { out[std::string(k)] = std::string(v.view()); });
        trace_callbacks::process_end(sym, frame, &result);
        return out;
    }
};

std::vector<ZvalValue> sql(const char* text) {
    std::vector<ZvalValue> v;
    v.push_back(ZvalValue::string(String(text)));
    return v;
}

using Meta = std::map<std::string, std::string>;

TEST(StatementPhases, PrepareExecuteFetchUntilFalse) {
    Detail d;
    ZvalValue stmt = ZvalValue::object();  // the fake statement's identity is its address
    void* self = &stmt;
    // prepare returns the statement object: the fake's object result is the
    // value itself, so the statement map keys it by the result cell.
    auto prepare = [&](const char* text) {
        testing::FakeFrame* frame = d.engine.frame(d.engine.fn("PDO::prepare"));
        frame->args.push_back(ZvalValue::string(String(text)));
        const uint32_t id = func_name_pool().get_or_insert("PDO::prepare");
        Symbol sym;
        sym.func_id = id;
        trace_callbacks::process_begin(sym, testing::call_of(*frame), id);
        Meta out;
        sym.meta.for_each([&](MetaKey k, const MetaValue& v) { out[std::string(k)] = std::string(v.view()); });
        trace_callbacks::process_end(sym, frame, &stmt);
        return out;
    };
    EXPECT_EQ(prepare("SELECT a FROM t"), (Meta{{"source", "pdo"}, {"query", "SELECT a FROM t"}, {"query_type", "SELECT"},
                                          {"query_phase", "prepare"}}));
    const Meta fetched{{"source", "pdo"}, {"prepared", "true"}, {"query", "SELECT a FROM t"}, {"query_type", "SELECT"},
                       {"query_phase", "fetch"}};
    // Prepared, not executed: nothing to fetch from.
    EXPECT_EQ(d.call("PDOStatement::fetch", self, {}), Meta{});
    Meta executed = fetched;
    executed["query_phase"] = "execute";
    EXPECT_EQ(d.call("PDOStatement::execute", self, {}, ZvalValue::boolean(true)), executed);
    EXPECT_EQ(d.call("PDOStatement::fetch", self, {}, ZvalValue::integer(1)), fetched);
    EXPECT_EQ(d.call("PDOStatement::fetchColumn", self, {}, ZvalValue::integer(1)), fetched);
    EXPECT_EQ(d.call("PDOStatement::fetch", self, {}, ZvalValue::boolean(false)), fetched);  // the false one still records
    EXPECT_EQ(d.call("PDOStatement::fetch", self, {}), Meta{});
    // Executed again, then fetchAll ends the result whatever it returns.
    EXPECT_EQ(d.call("PDOStatement::execute", self, {}, ZvalValue::boolean(true)), executed);
    EXPECT_EQ(d.call("PDOStatement::fetchAll", self, {}, ZvalValue::array()), fetched);
    EXPECT_EQ(d.call("PDOStatement::fetchObject", self, {}), Meta{});
    // An execution that fails ends it too.
    EXPECT_EQ(d.call("PDOStatement::execute", self, {}, ZvalValue::boolean(false)), executed);
    EXPECT_EQ(d.call("PDOStatement::fetch", self, {}), Meta{});
    // A statement nobody prepared, and a call without an object, record nothing.
    ZvalValue other = ZvalValue::object();
    EXPECT_EQ(d.call("PDOStatement::execute", &other, {}), Meta{});
    EXPECT_EQ(d.call("PDOStatement::execute", nullptr, {}), Meta{});
    // Reset forgets the statement.
    trace_callbacks::reset_caches();
    EXPECT_EQ(d.call("PDOStatement::execute", self, {}), Meta{});
}

TEST(SqlCalls, SourceArgumentAndPhaseByFunction) {
    Detail d;
    EXPECT_EQ(d.call("PDO::exec", nullptr, sql("DELETE FROM t")),
              (Meta{{"source", "pdo"}, {"query", "DELETE FROM t"}, {"query_type", "DELETE"}, {"query_phase", "execute"}}));
    EXPECT_EQ(d.call("mysqli::query", nullptr, sql("SELECT b FROM t")),
              (Meta{{"source", "mysqli"}, {"query", "SELECT b FROM t"}, {"query_type", "SELECT"}}));
    EXPECT_EQ(d.call("mysql_query", nullptr, sql("SELECT c FROM t")),
              (Meta{{"source", "mysql"}, {"query", "SELECT c FROM t"}, {"query_type", "SELECT"}}));
    // mysqli_query takes its SQL from argument 2.
    EXPECT_EQ(d.call("mysqli_query", nullptr, sql("SELECT d FROM t")), (Meta{{"source", "mysqli"}}));
    std::vector<ZvalValue> two;
    two.push_back(ZvalValue::object());
    two.push_back(ZvalValue::string(String("SELECT e FROM t")));
    EXPECT_EQ(d.call("mysqli_query", nullptr, std::move(two)),
              (Meta{{"source", "mysqli"}, {"query", "SELECT e FROM t"}, {"query_type", "SELECT"}}));
    // A non-string SQL argument leaves out query and query_type only.
    std::vector<ZvalValue> num;
    num.push_back(ZvalValue::integer(5));
    EXPECT_EQ(d.call("PDO::query", nullptr, std::move(num)), (Meta{{"source", "pdo"}, {"query_phase", "execute"}}));
    // Without the PDO flag nothing is written.
    thread_cells().active_feature_flags = CallvaneFeatureFlags::HTTP;
    EXPECT_EQ(d.call("PDO::exec", nullptr, sql("DELETE FROM t")), Meta{});
}

TEST(StatementPhases, RememberedWhileTheGroupIsOffAndUsedOnceItIsOn) {
    Detail d;
    thread_cells().active_feature_flags = CallvaneFeatureFlags::HTTP;
    ZvalValue stmt = ZvalValue::object();
    testing::FakeFrame* frame = d.engine.frame(d.engine.fn("PDO::query"));
    frame->args.push_back(ZvalValue::string(String("SELECT f FROM t")));
    const uint32_t id = func_name_pool().get_or_insert("PDO::query");
    Symbol sym;
    sym.func_id = id;
    trace_callbacks::process_begin(sym, testing::call_of(*frame), id);
    EXPECT_TRUE(sym.meta.empty());
    trace_callbacks::process_end(sym, frame, &stmt);
    ASSERT_NE(statement_map::tracked(&stmt), nullptr);
    EXPECT_TRUE(statement_map::tracked(&stmt)->active);
    thread_cells().active_feature_flags = CallvaneFeatureFlags::PDO;
    EXPECT_EQ(d.call("PDOStatement::fetch", &stmt, {}).at("query"), "SELECT f FROM t");
}

}  // namespace
}  // namespace callvane
