// The simulator's update mode, built into the tests so they can drive it
// without the rest of the simulator.
#include "../../tools/adapter-sim/sim_update.cpp"
