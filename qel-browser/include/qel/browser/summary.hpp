#pragma once
// The text summary of a perception that an observe reports: what a language
// model reads to choose its next click or keystroke.
//
//   ⚠ Modal dialog present            (banners: modal, cookie banner, loading)
//
//   ## Visible Text
//     (text) Welcome back              (named elements, trimmed, first of each text)
//     (button) Sign in
//     ... and 812 more texts left out (20116 bytes)   (after 200 lines or 16 KiB)
//
//   ## Interactive Elements
//   [el_0] text_input "Email" focused  (enabled, sized, role group 0; at most 50)
//   [el_1] button "Sign in"
//     ... and 3 more interactive elements
//
// Every line ends with a line feed. Cuts count UTF-8 bytes and never split a
// character.
#include <string>
#include <vector>

#include "qel/browser/perception.hpp"

namespace qel::browser {

std::string render_perception_text(const PagePerception& perception);

// Per element of the perception, in element order: whether its summary
// lists it under Interactive Elements (the ids an observe hands out).
std::vector<bool> listed_in_summary(const PagePerception& perception);

}  // namespace qel::browser
