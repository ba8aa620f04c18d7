// Field access on a record: a dict keyed by field name (or any mapping),
// or a record held in C++ (`Slots`) by the array engine. Computations read
// and write records only through this view, so the same code serves both.
#pragma once

#include "py/num.hpp"

#ifdef QM_PLAIN_NUM
#include "py/plain_record.hpp"  // the plain-double build: records of doubles at fixed slots
#else

#include "py/plain_fields.hpp"

#include <vector>

QM_BEGIN_NAMESPACE

// A record held in C++: one value per field id, with the order in which
// fields were first written (the key order a dict would have).
class Slots {
public:
    bool has(int id) const noexcept { return id < static_cast<int>(present_.size()) && present_[id]; }
    const Num& at(int id) const noexcept { return values_[static_cast<size_t>(id)]; }
    void set(int id, Num v) {
        if (id >= static_cast<int>(present_.size())) {
            present_.resize(static_cast<size_t>(id) + 1, 0);
            dirty_.resize(static_cast<size_t>(id) + 1, 0);
            values_.resize(static_cast<size_t>(id) + 1);
        }
        if (!present_[id]) {
            present_[id] = 1;
            order_.push_back(id);
        }
#ifdef QM_FAST_NUM
        // Values here refer to objects without owning them: the record keeps them.
        if (v.is_obj() && values_[static_cast<size_t>(id)].obj() != v.obj()) keep_.push_back(Ref::borrow(v.obj()));
#endif
        values_[static_cast<size_t>(id)] = std::move(v);
        dirty_[static_cast<size_t>(id)] = 1;
    }
    // Fields set since the last mark_clean().
    bool dirty(int id) const noexcept { return id < static_cast<int>(dirty_.size()) && dirty_[static_cast<size_t>(id)]; }
    void mark_clean() { dirty_.assign(dirty_.size(), 0); }
    const std::vector<int>& order() const noexcept { return order_; }

    // Fields that hold a list of numbers (profiles), kept as vectors.
    bool is_profile(int id) const noexcept {
        return id < static_cast<int>(profiles_.size()) && has(id) && is_profile_[static_cast<size_t>(id)];
    }
    std::vector<Num>& profile(int id) { return profiles_[static_cast<size_t>(id)]; }
    void set_profile(int id, std::vector<Num> v) {
        set(id, Num::none());
        if (id >= static_cast<int>(profiles_.size())) {
            profiles_.resize(static_cast<size_t>(id) + 1);
            is_profile_.resize(static_cast<size_t>(id) + 1, 0);
        }
        profiles_[static_cast<size_t>(id)] = std::move(v);
        is_profile_[static_cast<size_t>(id)] = 1;
    }

private:
    std::vector<Num> values_;
    std::vector<unsigned char> present_;
    std::vector<int> order_;
    std::vector<unsigned char> dirty_;
#ifdef QM_FAST_NUM
    std::vector<Ref> keep_;
#endif
    std::vector<std::vector<Num>> profiles_;
    std::vector<unsigned char> is_profile_;
};

// mapping.get(key, dflt); `dflt` NULL means None. An exact dict is read
// directly, any other mapping through its get method.
Ref mapping_get(PyObject* obj, PyObject* key, PyObject* dflt);

class Record {
public:
    // `o` is borrowed; the caller keeps the record alive for the view's life.
    explicit Record(PyObject* o) noexcept : o_(o), exact_(PyDict_CheckExact(o)) {}
    explicit Record(Slots& s) noexcept : slots_(&s) {}

    // The dict (NULL for a record held in C++).
    PyObject* obj() const noexcept { return o_; }
    Slots* slots() const noexcept { return slots_; }

    // record[key]: a missing key raises KeyError(key).
    Num need(Key& k) const {
        if (slots_) {
            if (!slots_->has(k.id())) missing(k);
            return slots_->at(k.id());
        }
        return Num::steal(need_obj(k).release());
    }
    // record.get(key, dflt): a present None stays None.
    Num get(Key& k, const Num& dflt) const {
        if (slots_) return slots_->has(k.id()) ? slots_->at(k.id()) : dflt;
        return mapping_get(k, dflt);
    }
    // record.get(key, dflt) or dflt: a false value gives the default.
    Num get_or(Key& k, const Num& dflt) const {
        Num v = get(k, dflt);
        return v.truthy() ? v : dflt;
    }
    // A value that `f` computes from fields of this record that no
    // computation writes (`which` is its FixedValue). Here it is computed at
    // every use, as the Python code does; the plain-double build, whose
    // records change only by the computations, keeps the first result for
    // the rest of the run.
    template <class F>
    Num fixed(FixedValue, F&& f) const {
        return f();
    }
    // `bool(record.get(key, dflt))` with the default True or None.
    bool truth(Key& k, bool dflt) const;
    // record[key] = value
    void put(Key& k, const Num& v) const {
        if (slots_) {
            slots_->set(k.id(), v);
            return;
        }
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
    Num mapping_get(Key& k, const Num& dflt) const;
    [[noreturn]] static void missing(Key& k);
    PyObject* o_ = nullptr;
    bool exact_ = false;
    Slots* slots_ = nullptr;
};

QM_END_NAMESPACE

#endif  // QM_PLAIN_NUM
