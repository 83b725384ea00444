// module_calls: the package's functions about its module and the processor.
//
//   load_call()         bitmorph.load(path): loads a module and makes it the current one
//   module_info_call()  bitmorph.module_info(): what `bitmorph --list` shows of the module
//   cpu_call()          bitmorph.cpu(): what `bitmorph --cpu` shows
#pragma once

#include <pybind11/pybind11.h>

#include "python/src/module_slot.h"

namespace py = pybind11;

py::dict load_call(ModuleSlot& slot, py::handle path);
py::dict module_info_call(ModuleSlot& slot);
py::dict cpu_call();
