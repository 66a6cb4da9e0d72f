// The entry of the vistaloom thumbnail service.
#include "vistaloom/service/startup.h"

int main(int argc, char** argv) { return service::Run(argc, argv); }
