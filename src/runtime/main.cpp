#include "gpu/shim/zqgpu.h"
#include "runtime/startup.h"

int main(int argc, char** argv) {
    return Runtime::RunZqport(argc, argv, &zqgpu_init);
}
