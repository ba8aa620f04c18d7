// The facade module quellmar.quellmar_model.
#pragma once

#include "function.hpp"

namespace qm {

// Creates the class QuellmarModel whose methods belong to the module with
// namespace `globals`.
Ref make_model_class(PyObject* globals);

}  // namespace qm
