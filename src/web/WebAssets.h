// The page's files, compiled into the program from src/web/assets/ by the
// build (cmake/EmbedAssets.cmake): the page loads nothing from elsewhere.
#pragma once

#include <span>
#include <string_view>

struct TWebAsset {
    std::string_view name; // relative to the assets folder, '/' separated
    std::string_view data;
};

std::span<const TWebAsset> WebAssets();

// The asset called `name`; nullptr when there is none.
inline const TWebAsset* FindWebAsset(std::string_view name)
{
    for (const TWebAsset& asset : WebAssets())
        if (asset.name == name)
            return &asset;
    return nullptr;
}
