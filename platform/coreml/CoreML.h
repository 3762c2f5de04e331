#pragma once
// Our runtime for compiled ML Program bundles (".mlmodelc" folders: "model.mil" text plus
// "weights/weight.bin"), with the platform framework's nouns: MLModel, MLMultiArray,
// MLFeatureValue, feature providers, MLModelConfiguration, MLModelDescription, MLState.
//
//   auto model = coreml::MLModel::load(bundle);
//   auto x = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 10},
//                                                   coreml::MLMultiArrayDataType::float32);
//   auto out = model->prediction(coreml::MLDictionaryFeatureProvider({{"x", coreml::MLFeatureValue(x)}}));
//
// Threads: see MLModel.h. Everything runs on the CPU.

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLFeatureValue.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelConfiguration.h"
#include "platform/coreml/MLModelDescription.h"
#include "platform/coreml/MLModelError.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLPredictionOptions.h"
#include "platform/coreml/MLState.h"
