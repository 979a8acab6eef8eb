<?xml version="1.0" encoding="UTF-8"?>
<!-- Import entries of a white or black list from a CSV file: the list the
     address names (user, domain, type, whitelist) unless a line names
     another. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:import href="csv/import.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Import list entries$]</xsl:with-param>
      <xsl:with-param name="scripts">csv_import.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-csv-import">
      <xsl:with-param name="view">list_import</xsl:with-param>
      <xsl:with-param name="keep">USER DOMAIN TYPE WHITELIST</xsl:with-param>
      <xsl:with-param name="hint">[$The first line may name the columns: Domain, User, IP, Value, Type, Comments. Without it, the first field of each line is one entry of this list.$]</xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
