// Exported C functions of the installer library.
extern "C" __attribute__((visibility("default"))) const char* QMSetupVersion() {
    return "1.0.0";
}
