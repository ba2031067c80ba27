// Helpers of the page handlers: the values every page record carries.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/settings.h"
#include "statora/model.h"
#include "util/template_set.h"
#include "vantreld/web/pages/page.h"
#include "vantreld/web/pages/pages.h"

namespace vantreld::pages {

// dataServerCommon with the report it was built from (the request's own
// decoded copy, which the handler may trim).
struct ServerPage {
  std::shared_ptr<statora::Model> report;
  std::string slug;
  std::string name;
  std::string title;
  sidebar side;
  std::string topbarTail;
  util::TemplateData data;  // everything else of dataServerCommon

  // The page record: dataServerCommon with the report as "Model".
  util::TemplateData record(const PageContext& c, const ModelViewOptions& view) const;
};

// The common part of every server page: checks that the user may see the
// server and fills dataServerCommon; nothing when the request has been
// answered (404 for an unknown slug, the 500 page for a storage failure).
std::optional<ServerPage> getDataForServerPages(const PageContext& c, const util::web::Request& r,
                                                util::web::Response& w);
// The same with the title suffix, the active sidebar entry (-1: none) and
// TopbarTail set.
std::optional<ServerPage> serverPage(const PageContext& c, const util::web::Request& r, util::web::Response& w,
                                     std::string_view suffix, int active, std::string_view tail);

// The catalogue with Value, Default and Source filled from the report's
// settings, as a list of {Name, Entries: [{Name, Unit, Desc1, Desc2, Value,
// Default, Source, Changed}]}.
util::TemplateData settingsData(std::vector<db::SettingsCategory>& cats, const statora::Model& m);
// settingsData of the report against the catalogue of its version (pre as
// settingsVersionKey takes it); nullopt after answering 500, with a log
// line naming the slug when the version is unusable.
std::optional<util::TemplateData> settingsPageData(const PageContext& c, const util::web::Request& r,
                                                   util::web::Response& w, const statora::Model& m, PreNineKey pre,
                                                   const std::string& slug);

}  // namespace vantreld::pages
