#include "sources/client_maps.h"

namespace tidemark::sources {

ClientMaps& DefaultClientMaps() {
  static ClientMaps* maps = new ClientMaps();  // lives until the process ends
  return *maps;
}

}  // namespace tidemark::sources
