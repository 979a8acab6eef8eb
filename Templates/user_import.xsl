<?xml version="1.0" encoding="UTF-8"?>
<!-- Import users from a CSV file; a global administrator may have the
     domains they name made as well. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:import href="csv/import.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$Import users$]</xsl:with-param>
      <xsl:with-param name="scripts">csv_import.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-csv-import">
      <xsl:with-param name="view">user_import</xsl:with-param>
      <xsl:with-param name="keep">DOMAIN</xsl:with-param>
      <xsl:with-param name="hint">[$The first line may name the columns: Email, MailBox, Domain, FullName, Password, Enabled, Comments.$]</xsl:with-param>
      <xsl:with-param name="extra">
        <xsl:if test="Access/IsGlobalAdmin = '1'">
          <div class="qm-field qm-field-check">
            <input type="checkbox" id="qm-create-domains" name="create_domains" value="1"/>
            <label for="qm-create-domains">[$Create domains that do not exist yet$]</label>
          </div>
        </xsl:if>
      </xsl:with-param>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
