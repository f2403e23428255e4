// Brimwald: the whole run is ApplicationMain.cpp (the order of start-up: AppDelegate.h).
#include "app/ApplicationMain.h"

int main(int argc, char** argv) { return brimwald::runApplication(argc, argv); }
