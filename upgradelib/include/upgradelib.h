// Public front of the upgrade library.
#pragma once

#include "chunk.h"
#include "chunkimage.h"
#include "chunkselect.h"
#include "crc32.h"
#include "fileinfo.h"
#include "filewrite.h"
#include "link.h"
#include "operations.h"
#include "parity.h"
#include "status.h"
#include "types.h"
