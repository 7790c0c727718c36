// Module initialisation: registers the module's names in their fixed order.
#include "classification_kernel/kernel.h"
#include "python/accumulator_objects.h"
#include "python/description_object.h"
#include "python/arrow_column.h"
#include "python/group_by_call.h"
#include "python/guarded.h"
#include "python/items_object.h"
#include "python/module_registry.h"
#include "python/ndjson_call.h"
#include "python/py_ref.h"
#include "python/python_api.h"
#include "python/query_object.h"
#include "python/query_result.h"
#include "python/source_object.h"
#include "python/table_batches_object.h"
#include "python/table_call.h"
#include "python/table_object.h"
#include "python/table_writers.h"

namespace jolvan::python {
namespace {

// JOLVAN_VERSION comes from pyproject.toml through the build.
constexpr const char* kVersion = JOLVAN_VERSION;

// The name comes from the kernel that active_kernel() reports for this process; the call takes no
// arguments, so both parameters stay unnamed.
PyObject* active_kernel_name(PyObject*, PyObject*) {
  return PyUnicode_FromString(active_kernel().name);
}

// A function object keeps a pointer to its entry, not a copy, so this table needs static storage.
// The null entry ends the walk in find_def.
PyMethodDef module_function_defs[] = {
    {"_active_kernel", guarded<active_kernel_name>, METH_NOARGS,
     "_active_kernel()\n--\n\n"
     "The name of the stage-1 kernel in use: \"neon\", \"avx512\", \"avx2\" or \"scalar\". The "
     "kernel is chosen once per process from the CPU's features, or forced with the "
     "JOLVAN_KERNEL environment variable; the package warns at import when the scalar kernel "
     "runs on a machine that has a vector kernel, since it is a much slower fallback."},
    {nullptr, nullptr, 0, nullptr},
};

// Takes over the new reference in `owned` and drops it on return, since add_to_module steals
// nothing. A null `owned` means that creating the value failed, so a creating call can be passed
// straight in and its exception travels on with the -1.
int register_object(PyObject* module, const char* name, PyObject* owned) {
  PyRef value(owned);
  if (!value) return -1;
  return add_to_module(module, name, value.get());
}

// The type is borrowed, so unlike in register_object nothing is released here. Null means that the
// accessor failed.
int register_type(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) return -1;
  return add_to_module(module, name, reinterpret_cast<PyObject*>(type));
}

// Binds the function to the module, which then arrives as the first argument of the C function,
// and gives it the module's name as `__module__`. `def` must not be null.
int register_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  return register_object(module, def->ml_name, PyCFunction_NewEx(def, module, module_name.get()));
}

// Null when no entry matches, which register_function cannot take, so the name asked for has to be
// in the table.
PyMethodDef* find_def(PyMethodDef* defs, std::string_view name) {
  for (PyMethodDef* def = defs; def->ml_name != nullptr; ++def) {
    if (name == def->ml_name) return def;
  }
  return nullptr;
}

// The order of these calls is the order of `__all__`, since each registration appends its name
// there. The first failure returns -1 and the import fails with that exception.
int exec_module(PyObject* module) {
  if (register_object(module, "__version__", PyUnicode_FromString(kVersion)) < 0) return -1;
  if (register_type(module, "Query", query_type()) < 0) return -1;
  if (register_type(module, "Source", source_type()) < 0) return -1;
  if (register_type(module, "QueryResult", query_result_type()) < 0) return -1;
  if (register_type(module, "Accumulator", accumulator_type()) < 0) return -1;
  if (register_type(module, "NumericBuffer", numeric_buffer_type()) < 0) return -1;
  if (register_type(module, "Items", items_type()) < 0) return -1;
  for (PyMethodDef* def = items_function_defs(); def->ml_name != nullptr; ++def) {
    if (register_function(module, def) < 0) return -1;
  }
  if (register_type(module, "Table", table_type()) < 0) return -1;
  if (register_function(module, table_function_def()) < 0) return -1;
  if (register_function(module, group_by_function_def()) < 0) return -1;
  if (register_function(module, write_ndjson_def()) < 0) return -1;
  if (register_function(module, ndjson_lines_def()) < 0) return -1;
  if (register_function(module, table_batches_def()) < 0) return -1;
  if (register_function(module, describe_function_def()) < 0) return -1;
  if (register_function(module, write_parquet_def()) < 0) return -1;
  if (register_function(module, write_csv_def()) < 0) return -1;
  if (register_function(module, arrow_counters_def()) < 0) return -1;
  if (register_function(module, find_def(module_function_defs, "_active_kernel")) < 0) return -1;
  for (PyMethodDef* def = accumulator_constructor_defs(); def->ml_name != nullptr; ++def) {
    if (register_function(module, def) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The method field is null because exec_module adds the functions through add_to_module, which
// also lists them in `__all__`.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "jolvan",
    "Query, profile and reshape JSON and NDJSON in one streaming pass.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace jolvan::python

// Multi-phase initialisation: this only hands back the definition, and the import system then
// creates the module and runs exec_module through the Py_mod_exec slot.
PyMODINIT_FUNC PyInit_jolvan(void) {
  return PyModuleDef_Init(&jolvan::python::module_def);
}
