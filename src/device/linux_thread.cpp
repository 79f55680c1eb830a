/*
 * Names the calling thread through pthread; any failure is ignored.
 */
#include "device/thread_name.h"

#include <pthread.h>

namespace device {

void NameThisThread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

}  // namespace device
