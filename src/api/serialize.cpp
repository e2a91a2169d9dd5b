// Saving a model into bytes and loading it back.
#include "api/model.h"

using quarvel::api::fail;

extern "C" QUARVEL_MODEL_API int quarvel_model_save(const quarvel_model* model, void* buffer, size_t* size) {
  static_cast<void>(model);
  static_cast<void>(buffer);
  static_cast<void>(size);
  return fail(QUARVEL_INTERNAL_FAILURE, "saving is not available yet");
}

extern "C" QUARVEL_MODEL_API int quarvel_model_load(const void* buffer, size_t size, quarvel_model** model) {
  static_cast<void>(buffer);
  static_cast<void>(size);
  static_cast<void>(model);
  return fail(QUARVEL_INTERNAL_FAILURE, "loading is not available yet");
}
