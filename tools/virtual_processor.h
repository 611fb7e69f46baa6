#pragma once
// The built-in test of the register-machine interpreter, run by the -v option.
void run_virtual_processor_test();
