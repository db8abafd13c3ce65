#include "structs/symbolagg.h"

#include "interning/func_name_pool.h"
#include "structs/container.h"

namespace callvane {

String join_path_names(const uint32_t* ids, size_t count, const FuncNamePool& pool) {
    String out;
    bool first = true;
    for (size_t i = 0; i < count; ++i) {
        if (ids[i] == 0) continue;
        auto name = pool.name_view(ids[i]);
        if (!name) continue;
        if (!first) out.push_back('~');
        out.append(*name);
        first = false;
    }
    return out;
}

String SymbolAgg::get_name(const SpanContainer& owner, const FuncNamePool& pool) const {
    Vector<uint32_t> path;
    owner.path_of(*this, path);
    return join_path_names(path.data(), path.size(), pool);
}

}  // namespace callvane
