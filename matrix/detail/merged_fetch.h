#pragma once
// One server request shared by everyone who asks for the same thing while it runs.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"

namespace tovan::matrix {

class MergedFetch {
 public:
  MergedFetch();
  ~MergedFetch();
  // Waits until the leader calls finish; gives its outcome.
  boost::asio::awaitable<base::Status> wait();
  void finish(base::Status outcome);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovan::matrix
