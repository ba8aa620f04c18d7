// A record of the plain build over a copy of the plain values that pass
// between the builds (plain_io::Record). Compiled with QM_PLAIN_NUM only.
#pragma once

#include "py/plain_io.hpp"
#include "py/record.hpp"

#include <cstdint>

QM_BEGIN_NAMESPACE

// A record bound for a computation that may fail part-way: the computation
// works on a copy of `r`, written back only when it is done, so that `r` is
// as it was after a failure. Its dirty mask and added fields are those of
// this computation alone.
class BoundCopy {
public:
    explicit BoundCopy(plain_io::Record& r) : r_(r), work_(fresh(r)), slots_(work_) {}
    Slots& slots() noexcept { return slots_; }
    void commit() {
        slots_.finish();
        r_ = std::move(work_);
    }

private:
    static plain_io::Record fresh(const plain_io::Record& r) {
        plain_io::Record w = r;
        w.dirty = plain_fields::FieldMask{};
        w.n_added = 0;
        return w;
    }
    plain_io::Record& r_;
    plain_io::Record work_;
    Slots slots_;
};

QM_END_NAMESPACE
