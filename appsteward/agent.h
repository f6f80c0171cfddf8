// The whole state of appsteward: the instance store and the five clients of the sibling agents.
// It belongs to the main loop alone; every handler runs there, one at a time, so nothing is locked.
#pragma once

#include "appsteward/fetcher.h"
#include "appsteward/identity.h"
#include "appsteward/imgcheck.h"
#include "appsteward/netweaver.h"
#include "appsteward/updatestatus.h"
#include "appsteward/vmrunner.h"

namespace appsteward {

struct Agent {
  Agent() : store(*this), fetcher(*this), imgcheck(*this), identity(*this), network(*this), domain(*this) {}
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Store store;
  FetcherClient fetcher;
  ImgcheckClient imgcheck;
  IdentityClient identity;
  NetworkClient network;
  DomainClient domain;

  // Start-up chain: our own restart marker and imgcheck's restarted marker have been seen.
  bool configRestarted = false;
  bool imgcheckRestarted = false;
};

}  // namespace appsteward
