/*
 * Installs the UI services, then hands the GPU entry and choice-screen callbacks to RunZqport,
 * whose result becomes the exit status.
 */
#include "gpu/shim/choice_list.h"
#include "gpu/shim/zqgpu.h"
#include "runtime/startup.h"
#include "ui/ui_services.h"

int main(int argc, char** argv) {
    Ui::InstallUiServices();
    static const Runtime::GpuLayer gpu{
        .entry = &zqgpu_init,
        .choice_screen = {.begin = &zqgpu_choice_begin, .answer = &zqgpu_choice_answer}};
    return Runtime::RunZqport(argc, argv, gpu);
}
