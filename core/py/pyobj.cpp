/*
 * Copies Python text into C++ strings and numbers field names by first request, in one table that
 * field_id grows and field_name reads.
 */
#include "py/pyobj.hpp"

#include <string>
#include <unordered_map>
#include <vector>

QM_BEGIN_NAMESPACE

std::string utf8(PyObject* s) {
    Ref b = Ref::steal(PyUnicode_AsUTF8String(s));
    char* p = nullptr;
    Py_ssize_t n = 0;
    check_rc(PyBytes_AsStringAndSize(b.get(), &p, &n));
    // Copied by length, so embedded NULs survive, and before `b` frees the bytes.
    return std::string(p, static_cast<size_t>(n));
}

namespace {
// The field names met so far, each with its id: its position in `names`.
struct FieldNames {
    std::unordered_map<std::string, int> ids;
    std::vector<std::string> names;
};
FieldNames& field_names() {
    static FieldNames f;
    return f;
}
}  // namespace

int field_id(const char* name) {
    FieldNames& f = field_names();
    auto it = f.ids.find(name);
    if (it != f.ids.end()) return it->second;
    // Size before the append: the first name gets 0, the next 1.
    const int id = static_cast<int>(f.names.size());
    f.names.emplace_back(name);
    f.ids.emplace(name, id);
    return id;
}

// `id` must come from field_id; a later new name may move the text.
const char* field_name(int id) { return field_names().names[static_cast<size_t>(id)].c_str(); }

QM_END_NAMESPACE
