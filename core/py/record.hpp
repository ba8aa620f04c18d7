// Field access on a record (a dict keyed by field name, or any mapping).
#pragma once

#include "py/num.hpp"

namespace qm {

class Record {
public:
    // `o` is borrowed; the caller keeps the record alive for the view's life.
    explicit Record(PyObject* o) noexcept : o_(o), exact_(PyDict_CheckExact(o)) {}

    PyObject* obj() const noexcept { return o_; }

    // record[key]: a missing key raises KeyError(key).
    Num need(Key& k) const { return Num::steal(need_obj(k).release()); }
    // record.get(key, dflt): a present None stays None.
    Num get(Key& k, const Num& dflt) const;
    // record.get(key, dflt) or dflt: a false value gives the default.
    Num get_or(Key& k, const Num& dflt) const {
        Num v = get(k, dflt);
        return v.truthy() ? v : dflt;
    }
    // record[key] = value
    void put(Key& k, const Num& v) const {
        Ref o = v.to_py();
        put_obj(k, o.get());
    }

    // The same accessors on raw objects (lists, records, identifiers).
    Ref need_obj(Key& k) const;
    // record.get(key, dflt) with an object default (NULL dflt means None).
    Ref get_obj(Key& k, PyObject* dflt) const;
    // `key in record`
    bool has(Key& k) const;
    void put_obj(Key& k, PyObject* v) const;

private:
    PyObject* o_;
    bool exact_;
};

}  // namespace qm
