/*
 * Installs interrupt handling and Bluetooth support before run_app calls entry_main with the
 * command line.
 */
#include "cli/entry.h"
#include "core/app.h"
#include "core/interrupt.h"
#include "lowenergy/ble.h"

int main(int argc, char** argv) {
    velkor::install_interrupt_handler();
    velkor::install_ble();
    velkor::run_app([&] { return velkor::entry_main(argc, argv); });
}
