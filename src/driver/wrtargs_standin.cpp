// STANDIN: the defaults of -wrttries and -wrttrypause; the option parser
// that sets them from the command line is not built yet.
#include "driver/wrtargs.h"

namespace dak {

int argwrttries = 10;
int argwrttrypause = 0;

}  // namespace dak
