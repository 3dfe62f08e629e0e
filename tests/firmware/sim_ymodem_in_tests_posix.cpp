// The simulator's YMODEM receiver, built into the tests so they can drive it
// on its own against lrzsz and against the program's sender.
#include "../../tools/adapter-sim/sim_ymodem.cpp"
