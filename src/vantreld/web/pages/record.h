// Helpers of the page handlers: the values every page record carries.
#pragma once

#include <string>
#include <vector>

#include "db/settings.h"
#include "statora/model.h"
#include "util/template_set.h"
#include "vantreld/web/pages/page.h"
#include "vantreld/web/pages/pages.h"

namespace vantreld::pages {

// The catalogue with Value, Default and Source filled from the report's
// settings, as a list of {Name, Entries: [{Name, Unit, Desc1, Desc2, Value,
// Default, Source, Changed}]}.
util::TemplateData settingsData(std::vector<db::SettingsCategory>& cats, const statora::Model& m);

}  // namespace vantreld::pages
