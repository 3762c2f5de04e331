#pragma once
// Where live audio comes from; streaming recognition uses it to tell its input streams apart.

namespace kelmora {

enum class AudioSource { microphone, system };

}  // namespace kelmora
