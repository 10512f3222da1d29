// The writer's own messages, each the whole text the user reads.
#pragma once

namespace pq::configwriter {

inline constexpr const char* kMsgRelativeHome = "Quill 配置目录必须为绝对路径";
inline constexpr const char* kMsgCreateHome = "无法创建 Quill 配置目录";
inline constexpr const char* kMsgCheckTarget = "无法检查配置目标";
inline constexpr const char* kMsgNotRegular = "配置目标是链接或特殊文件，已停止";
inline constexpr const char* kMsgReadConfig = "无法读取现有配置";
inline constexpr const char* kMsgMalformed = "原 config.toml 格式有误；已停止，原文件保持不变";
inline constexpr const char* kMsgBadProfileName = "线路名称无效";
inline constexpr const char* kMsgProfileMissing = "此线路未配置，请重新运行配置向导";
inline constexpr const char* kMsgProviderMissing = "此线路缺少服务配置";
inline constexpr const char* kMsgBadAddress = "API 地址无效";
inline constexpr const char* kMsgBadKeyOrModel = "Key 或模型格式无效，请重新配置";
inline constexpr const char* kMsgReadProfile = "无法读取原线路配置";
inline constexpr const char* kMsgRenderProfile = "无法生成线路配置";
inline constexpr const char* kMsgMergeDefault = "无法合并现有 TOML 配置";
inline constexpr const char* kMsgCreateBackupDir = "无法创建备份目录";
inline constexpr const char* kMsgBackupFailed = "备份失败，原配置未更改";
inline constexpr const char* kMsgRolledBack = "配置保存失败；已尝试回滚，原文件备份位于 pinelark-backups";

}  // namespace pq::configwriter
