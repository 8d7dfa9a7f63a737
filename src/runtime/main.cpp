#include "gpu/shim/zqgpu.h"
#include "runtime/startup.h"
#include "ui/ui_services.h"

int main(int argc, char** argv) {
    Ui::InstallUiServices();
    return Runtime::RunZqport(argc, argv, &zqgpu_init);
}
