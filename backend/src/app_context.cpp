/*
 * Joins the header's constants, the page files and icon built into the program, and the page
 * language, which is looked up at run time, into one value for the shell.
 */
#include "app_context.hpp"

#include "embedded.hpp"
#include "page_language.hpp"

namespace ravlin {

const shell::AppContext& app_context() {
  // Built on the first call, even if threads race for it, then shared by every caller, so the
  // language is looked up once and a later change goes unnoticed. The fields must stay in the
  // order their structs declare them, or this does not compile.
  static const shell::AppContext context{
      .window =
          {
              .label = "main",
              .address = "index.html",
              .title = "",
              // As the menu entry names the program, in the page's own
              // language (Chinese) and in English.
              .accessible_name = "系统备份清理",
              .accessible_names = {{"en", kProductName}},
              .width = 700,
              .height = 500,
              .resizable = false,
              .centred = true,
              .decorated = true,
              .visible = true,
          },
      .info =
          {
              .name = kProductName,
              .version = kVersion,
              .authors = "you",
              .description = "A ravlin-shell application",
          },
      .identifier = kIdentifier,
      .link_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)",
      .language = desktop_page_language(),
      .page_files = embedded_page_files(),
      .window_icon = embedded_window_icon(),
  };
  return context;
}

}  // namespace ravlin
