// The three cluster-feature types.
#pragma once

#include "cluster_feature/cf_model.hpp"
#include "cluster_feature/vii.hpp"
#include "cluster_feature/vvi.hpp"
#include "cluster_feature/vvv.hpp"
