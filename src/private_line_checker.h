// The private-line checker: runs line checks and address probes on its own thread pool.
#pragma once

#include "orvik/thread_pool.h"

class Private_Line_Checker {
public:
  // The singleton; never destroyed.
  static Private_Line_Checker& instance();

  // Starts the pool; false (with the pool's record) when it is stopping or was started before.
  bool start();
  // Stops every pool thread and the maintenance thread.
  void stop();

  orvik::Thread_Pool& pool() { return pool_; }

private:
  Private_Line_Checker();
  orvik::Thread_Pool pool_;
};
