/*
 * Passes the macro and text-file commands straight to the macros module with their arguments
 * unchanged; run_macros_load also returns its result.
 */
#include "cli/commands.h"
#include "macros/macros.h"

namespace velkor {

void check_macro_file(const std::string& file) { read_macro_file(file); }

void run_type(Port& ser, const std::string& file) { type_file(ser, file); }

void run_macros_save(Port& ser, const std::string& file) { save_macros(ser, file); }

bool run_macros_load(Port& ser, const std::string& file, bool clear) { return load_macros(ser, file, clear); }

}  // namespace velkor
