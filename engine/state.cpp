// A state of the array engine: the end records of a run (HRU records and,
// when kept, every reach's routing state), their HRU records as dicts, and
// the state as plain Python values and back. The reach's routing state is
// exported and imported part by part (RoutingState::each_part), so the
// keys of a saved state are named in one place.
#include "engine/basin.hpp"

#include "driver/pyseq.hpp"
#include "driver/report.hpp"

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

QM_BEGIN_NAMESPACE

namespace {

void free_end_records(PyObject* capsule) {
    delete static_cast<EndRecords*>(PyCapsule_GetPointer(capsule, "quellmar.end_records"));
}

// The final state of an HRU record: the prepared record's keys, updated in
// place with what the run (and its overrides) wrote, then the fields that
// the run added, in the order they appeared.
Ref state_dict(PyObject* original, Slots& s) {
    Ref d = Ref::steal(PyDict_Copy(original));
    for (int id : s.order()) {
        if (!s.dirty(id)) continue;  // as prepared: the record's own value stands
        Ref v;
        if (s.is_profile(id)) {
            const std::vector<Num>& p = s.profile(id);
            v = Ref::steal(PyList_New(static_cast<Py_ssize_t>(p.size())));
            for (size_t k = 0; k < p.size(); ++k)
                PyList_SetItem(v.get(), static_cast<Py_ssize_t>(k), p[k].to_py().release());
        } else {
            v = s.at(id).to_py();
        }
        check_rc(PyDict_SetItemString(d.get(), field_name(id), v.get()));
    }
    return d;
}

Ref num_list(const std::vector<Num>& v) {
    Ref l = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (size_t k = 0; k < v.size(); ++k) PyList_SetItem(l.get(), static_cast<Py_ssize_t>(k), v[k].to_py().release());
    return l;
}

// A list of plain numbers from a state's field, named in the error.
std::vector<Num> nums_of(PyObject* seq, const std::string& who) {
    std::vector<Num> out;
    if (!PyList_Check(seq)) raise(PyExc_TypeError, (who + " is not a list").c_str());
    for (Py_ssize_t k = 0; k < PyList_Size(seq); ++k) {
        Num n = Num::from(PyList_GetItem(seq, k));
        if (n.is_obj()) raise(PyExc_TypeError, (who + "[" + std::to_string(k) + "] is not an int or float").c_str());
        out.push_back(n.plain());
    }
    return out;
}

Num num_field(PyObject* d, const char* key, const std::string& who) {
    PyObject* v = PyDict_GetItemString(d, key);  // borrowed
    if (!v) raise(PyExc_KeyError, (who + " lacks '" + key + "'").c_str());
    Num n = Num::from(v);
    if (n.is_obj()) raise(PyExc_TypeError, (who + " '" + key + "' is not an int or float").c_str());
    return n.plain();
}

PyObject* list_field(PyObject* d, const char* key, const std::string& who) {
    PyObject* v = PyDict_GetItemString(d, key);  // borrowed
    if (!v) raise(PyExc_KeyError, (who + " lacks '" + key + "'").c_str());
    return v;
}

// A part of a reach's routing state as a plain Python value.
Ref part_value(state_parts::Number, const Num& v) { return v.to_py(); }
Ref part_value(state_parts::Profile, const std::vector<Num>& v) { return num_list(v); }
Ref part_value(state_parts::History, const LagRing& ring) {
    std::vector<Num> h;
    for (Py_ssize_t j = 0; j < ring.size(); ++j) h.push_back(ring.at(j));
    return num_list(h);
}

// A key's words, for messages: node_areas -> node areas.
std::string words(const char* key) {
    std::string w = key;
    for (char& c : w)
        if (c == '_') c = ' ';
    return w;
}

// A part of a reach's routing state from the reach's dict `r` of a saved
// state, checked; `nodes` is the reach's kinematic-wave node count.
void import_part(state_parts::Number, Num& v, PyObject* r, const char* key, const std::string& who, size_t) {
    v = num_field(r, key, who);
}
void import_part(state_parts::Profile, std::vector<Num>& v, PyObject* r, const char* key, const std::string& who,
                 size_t nodes) {
    std::vector<Num> values = nums_of(list_field(r, key, who), who + " " + key);
    if (values.size() != nodes)
        raise(PyExc_ValueError, (who + " has " + std::to_string(values.size()) + " " + words(key) +
                                 "; the reach has " + std::to_string(nodes))
                                    .c_str());
    v = std::move(values);
}
void import_part(state_parts::History, LagRing& ring, PyObject* r, const char* key, const std::string& who,
                 size_t) {
    std::vector<Num> h = nums_of(list_field(r, key, who), who + " " + key);
    if (h.size() > static_cast<size_t>(kMaxLagHours) + 2)
        raise(PyExc_ValueError, (who + " " + key + " is longer than a history holds").c_str());
    ring.grow(h.size());
    ring.clear();
    for (const Num& v : h) ring.append(v);
}

const char* kind_name(state_parts::Number) { return "number"; }
const char* kind_name(state_parts::Profile) { return "profile"; }
const char* kind_name(state_parts::History) { return "history"; }

// The routing state of reach `k` from its dict `r` of a saved state.
HeldRouting import_reach(const Basin& b, PyObject* r, size_t k) {
    const std::string who = "reach state " + repr_of(b.state_keys[k].get());
    if (!PyDict_Check(r)) raise(PyExc_TypeError, (who + " is not a dict").c_str());
    PyObject* key = PyDict_GetItemString(r, "key");
    if (!key || !py_eq(key, b.state_keys[k].get()))
        raise(PyExc_ValueError, (who + ": the state names another reach here").c_str());
    HeldRouting s;
    HeldRouting::each_part(s, [&](auto kind, const char* part_key, auto& part) {
        import_part(kind, part, r, part_key, who, static_cast<size_t>(b.nodes[k]));
    });
    return s;
}

}  // namespace

EndRecords* end_records(PyObject* capsule) {
    auto* end = static_cast<EndRecords*>(PyCapsule_GetPointer(capsule, "quellmar.end_records"));
    if (!end) throw PyErrorSet{};
    return end;
}

Ref end_capsule(std::unique_ptr<EndRecords> end) {
    Ref kept = Ref::steal(PyCapsule_New(end.get(), "quellmar.end_records", free_end_records));
    if (!kept) throw PyErrorSet{};
    end.release();
    return kept;
}

Ref engine_states(PyObject* end_capsule) {
    EndRecords* end = &end_records(end_capsule)->num();
    const Basin* b = basin_of(end->basin.get());
    Ref states = Ref::steal(PyList_New(0));
    for (size_t h = 0; h < end->hrus.size(); ++h) {
        Ref d = state_dict(b->hru_snaps[h].get(), end->hrus[h]);
        check_rc(PyList_Append(states.get(), d.get()));
    }
    return states;
}

Ref engine_next_step(PyObject* end_capsule) { return Ref::steal(PyLong_FromSsize_t(end_records(end_capsule)->next_step)); }

Ref engine_state_parts() {
    Ref parts = Ref::steal(check(PyList_New(0)));
    HeldRouting s;
    HeldRouting::each_part(s, [&](auto kind, const char* key, auto&) {
        Ref k = Ref::steal(check(PyUnicode_FromString(key)));
        Ref n = Ref::steal(check(PyUnicode_FromString(kind_name(kind))));
        check_rc(PyList_Append(parts.get(), make_tuple(k, n).get()));
    });
    return Ref::steal(check(PyList_AsTuple(parts.get())));
}

Ref engine_state_export(PyObject* end_capsule) {
    EndRecords* end = &end_records(end_capsule)->num();
    const Basin* b = basin_of(end->basin.get());
    if (!end->routing) raise(PyExc_ValueError, "the state holds no routing state (it was not kept by its run)");
    Ref reaches = Ref::steal(PyList_New(0));
    for (size_t k = 0; k < end->reaches.size(); ++k) {
        Ref d = Ref::steal(PyDict_New());
        check_rc(PyDict_SetItemString(d.get(), "key", b->state_keys[k].get()));
        HeldRouting::each_part(end->reaches[k], [&](auto kind, const char* key, const auto& part) {
            check_rc(PyDict_SetItemString(d.get(), key, part_value(kind, part).get()));
        });
        check_rc(PyList_Append(reaches.get(), d.get()));
    }
    Ref hrus = engine_states(end_capsule);
    Ref out = Ref::steal(PyDict_New());
    Ref step = Ref::steal(PyLong_FromSsize_t(end->next_step));
    check_rc(PyDict_SetItemString(out.get(), "next_step", step.get()));
    check_rc(PyDict_SetItemString(out.get(), "reaches", reaches.get()));
    check_rc(PyDict_SetItemString(out.get(), "hrus", hrus.get()));
    return out;
}

Ref engine_state_import(PyObject* capsule, PyObject* data) {
    const Basin* b = basin_of(capsule);
    if (!PyDict_Check(data)) raise(PyExc_TypeError, "a state is a dict");
    auto end = std::make_unique<EndRecords>();
    end->basin = Ref::borrow(capsule);
    end->routing = true;
    Num step = num_field(data, "next_step", "the state");
    if (!step.is_int() || step.lng() < 0 || step.lng() > b->n_steps)
        raise(PyExc_ValueError, "the state's next_step is not a step of this basin's forcing");
    end->next_step = static_cast<Py_ssize_t>(step.lng());
    PyObject* reaches = list_field(data, "reaches", "the state");
    PyObject* hrus = list_field(data, "hrus", "the state");
    if (!PyList_Check(reaches) || PyList_Size(reaches) != static_cast<Py_ssize_t>(b->nodes.size()))
        raise(PyExc_ValueError, ("the state has " + std::to_string(PyList_Check(reaches) ? PyList_Size(reaches) : 0) +
                                 " reach states; this basin has " + std::to_string(b->nodes.size())).c_str());
    if (!PyList_Check(hrus) || PyList_Size(hrus) != static_cast<Py_ssize_t>(b->hrus.size()))
        raise(PyExc_ValueError, ("the state has " + std::to_string(PyList_Check(hrus) ? PyList_Size(hrus) : 0) +
                                 " HRU records; this basin has " + std::to_string(b->hrus.size())).c_str());
    for (Py_ssize_t k = 0; k < PyList_Size(reaches); ++k)
        end->reaches.push_back(import_reach(*b, PyList_GetItem(reaches, k), static_cast<size_t>(k)));
    for (Py_ssize_t k = 0; k < PyList_Size(hrus); ++k) {
        PyObject* rec = PyList_GetItem(hrus, k);
        Slots slots;
        load_record(slots, rec, true, "HRU record " + std::to_string(k) + " of the state");
        // Every field as the state has it: none stands for the prepared record's value.
        for (int id : std::vector<int>(slots.order())) {
            if (slots.is_profile(id)) {
                std::vector<Num> p = slots.profile(id);
                slots.set_profile(id, std::move(p));
            } else {
                slots.set(id, slots.at(id));
            }
        }
        end->hrus.push_back(std::move(slots));
    }
    return end_capsule(std::move(end));
}

// What every reach's channel holds in a state (None: the start of a run),
// m3/s x h, by column, with a run's channel overrides (channel_held).
Ref engine_channel_held(PyObject* capsule, PyObject* state, PyObject* chan_overrides) {
    const Basin& b = *basin_of(capsule);
    require_own_functions();
    std::vector<HeldRouting> rs;
    if (state && state != Py_None) {
        EndRecords* e = end_records(state);
        if (e->basin.get() != capsule) raise(PyExc_ValueError, "the state belongs to another prepared basin");
        if (!e->routing) raise(PyExc_ValueError, "the state holds no routing state (it was not kept by its run)");
        rs = e->num().reaches;
    } else {
        rs = start_routing(b.nodes);
    }
    std::vector<Slots> chans = b.chans;
    apply_overrides(chans, chan_overrides, false);
    Ref out = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(b.n_cols))));
    for (size_t k = 0; k < b.n_cols; ++k) PyList_SetItem(out.get(), static_cast<Py_ssize_t>(k), check(PyFloat_FromDouble(0.0)));
    Callee::Direct direct;
    for (const Visit& v : b.visits) {
        const Record chan(chans[v.chan]);
        const Num held = channel_held(routing_of(chan.get(reach_keys::chan_type, b.chan_type_default)), chan, rs[v.st]);
        Ref value = held.to_py();
        Ref f = Ref::steal(check(PyNumber_Float(value.get())));
        check_rc(PyList_SetItem(out.get(), static_cast<Py_ssize_t>(v.col), f.release()));
    }
    return out;
}

QM_END_NAMESPACE
