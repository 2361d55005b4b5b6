/*
 * Names the calling thread after cutting the name to 15 bytes, since Linux refuses longer ones.
 */
#include "util/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace tidemark::util {

void NameThisThread(const char* name) noexcept {
  char cut[16];
  std::strncpy(cut, name, sizeof(cut) - 1);
  cut[sizeof(cut) - 1] = '\0';
  (void)pthread_setname_np(pthread_self(), cut);
}

}  // namespace tidemark::util
