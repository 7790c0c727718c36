// Module initialisation: registers the module's names in their fixed order.
#include "python/module_registry.h"
#include "python/python_api.h"

namespace jolvan::python {
namespace {

constexpr const char* kVersion = "0.2.0";

int register_version(PyObject* module) {
  PyObject* version = PyUnicode_FromString(kVersion);
  if (version == nullptr) return -1;
  const int status = add_to_module(module, "__version__", version);
  Py_DECREF(version);
  return status;
}

int exec_module(PyObject* module) {
  if (register_version(module) < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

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

PyMODINIT_FUNC PyInit_jolvan(void) {
  return PyModuleDef_Init(&jolvan::python::module_def);
}
